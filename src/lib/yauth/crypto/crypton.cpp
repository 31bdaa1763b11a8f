/*
 * Loads an RSA key pair from PEM files and uses it to encrypt or decrypt one block at a time.
 * encrypt() and decrypt() first make sure their key is loaded, then pass it to the static
 * rsaEncrypt() and rsaDecrypt(), which touch no member state. Loading runs under the instance's
 * mutex, and a loaded key stays until the destructor. Failures come back as an empty array, which
 * callers cannot tell from an empty text. Working copies of the PEM text, the pass phrase and the
 * text to encrypt are overwritten before release.
 */
#include "crypton.h"

#include <QFile>
#include <QMutexLocker>
#include <QSettings>
#include <QtDebug>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

// Stands outside the namespace because Q_INIT_RESOURCE declares a global function and does not
// work inside one.
static void initCredentialKeyResources()
{
    Q_INIT_RESOURCE(credentialkeys);
}

namespace yauth {

namespace {

struct PemPassphrase
{
    const QByteArray *bytes;
};

// OpenSSL takes the returned count as the phrase length, so no terminator is written. A phrase
// longer than the buffer is cut to its size.
int passphraseCallback(char *buffer, int size, int /*rwflag*/, void *userdata)
{
    const QByteArray *pass = static_cast<PemPassphrase *>(userdata)->bytes;
    const int length = qMin(size, pass->size());
    std::memcpy(buffer, pass->constData(), size_t(length));
    return length;
}

// data() detaches a shared array first, so only this array's own buffer is overwritten; give it
// arrays that share their bytes with nobody.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void printOpenSslErrors()
{
    ERR_print_errors_fp(stderr);
}

// Reads a key file; `what` is "public" or "private" for the messages.
bool readKeyFile(const QString &path, const char *what, QByteArray *pem)
{
    // Paths starting with ":/" can only be opened once the resource is registered, so this comes
    // before the first file access.
    initCredentialKeyResources();
    QFile file(path);
    if (!file.exists()) {
        qCritical("Can not find RSA %s key resource", what);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical("Can not open RSA %s key resource", what);
        return false;
    }
    *pem = file.readAll();
    file.close();
    // The PEM text ends at its first zero byte.
    const int zero = pem->indexOf('\0');
    if (zero >= 0)
        pem->truncate(zero);
    return true;
}

} // namespace

KeySource KeySource::defaults()
{
    return KeySource{QStringLiteral(":/sec/public.key"), QStringLiteral(":/sec/private.key"),
                     QByteArrayLiteral("eVF6RGxyUEx2")};
}

crypton::crypton() : crypton(KeySource::defaults()) {}

crypton::crypton(const KeySource &source) : m_source(source) {}

crypton::~crypton()
{
    EVP_PKEY_free(m_publicKey);
    EVP_PKEY_free(m_privateKey);
}

bool crypton::loadPrivateKey()
{
    // Held for the whole load, so two threads that need the key at once cannot both parse it and
    // leak one copy.
    QMutexLocker lock(&m_mutex);
    if (m_privateKey)
        return true;
    QByteArray pem;
    if (!readKeyFile(m_source.privateKeyFile, "private", &pem))
        return false;
    QByteArray pass = QByteArray::fromBase64(m_source.passphraseBase64);
    PemPassphrase userdata{&pass};
    // The BIO reads straight from pem without copying, so pem must stay unchanged until BIO_free()
    // below; only then is it wiped.
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (bio)
        m_privateKey = PEM_read_bio_PrivateKey(bio, nullptr, passphraseCallback, &userdata);
    if (!m_privateKey) {
        printOpenSslErrors();
        qCritical("Can not parse RSA private key PEM");
    }
    BIO_free(bio);
    wipe(pem);
    wipe(pass);
    return m_privateKey != nullptr;
}

bool crypton::loadPublicKey()
{
    QMutexLocker lock(&m_mutex);
    if (m_publicKey)
        return true;
    QByteArray pem;
    if (!readKeyFile(m_source.publicKeyFile, "public", &pem))
        return false;
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (bio)
        m_publicKey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    if (!m_publicKey) {
        // Empties the thread's OpenSSL error queue, so that a later, unrelated call does not find
        // this failure there.
        ERR_clear_error();
        qCritical("Can not parse RSA public key PEM");
    }
    BIO_free(bio);
    wipe(pem);
    return m_publicKey != nullptr;
}

QByteArray crypton::rsaEncrypt(const QByteArray &text, EVP_PKEY *key)
{
    if (!key)
        return {};
    const int modulus = EVP_PKEY_get_size(key);
    // Counts up to the first zero byte or the end. With a 256-byte modulus a 200-byte piece gives
    // 201, within the 245 bytes that PKCS #1 v1.5 padding leaves (256 - 11).
    int length = int(qstrnlen(text.constData(), uint(text.size())));
    if (modulus == 256)
        ++length; // the zero terminator travels with the text
    if (modulus < length) {
        qCritical("Message too long %d %d", length, modulus);
        return {};
    }
    // A copy that certainly holds the terminator.
    QByteArray input(text.constData(), qMin(length, text.size()));
    // Grows the copy by one byte when the text had no zero of its own; that byte is uninitialised
    // until the terminator is stored below.
    input.resize(length);
    if (length > 0 && modulus == 256)
        input[length - 1] = '\0';

    QByteArray result;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t outLength = 0;
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0
        && EVP_PKEY_encrypt(ctx, nullptr, &outLength,
                            reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size())) > 0) {
        // The first call only reported an upper bound for the size; the second writes the data and
        // sets the real length.
        result.resize(int(outLength));
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(result.data()), &outLength,
                             reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size())) > 0)
            result.resize(int(outLength));
        else
            result.clear();
    }
    if (result.isEmpty())
        ERR_clear_error();
    EVP_PKEY_CTX_free(ctx);
    wipe(input);
    return result;
}

QByteArray crypton::rsaDecrypt(const QByteArray &block, EVP_PKEY *key)
{
    if (!key || block.isEmpty())
        return {};
    QByteArray plain;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t outLength = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0
        && EVP_PKEY_decrypt(ctx, nullptr, &outLength,
                            reinterpret_cast<const unsigned char *>(block.constData()), size_t(block.size())) > 0) {
        plain.resize(int(outLength));
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(plain.data()), &outLength,
                             reinterpret_cast<const unsigned char *>(block.constData()), size_t(block.size())) > 0) {
            plain.resize(int(outLength));
        } else {
            wipe(plain);
        }
    }
    if (plain.isEmpty())
        ERR_clear_error();
    EVP_PKEY_CTX_free(ctx);
    // Up to the terminator that rsaEncrypt added, never beyond the decrypted length.
    const int zero = plain.indexOf('\0');
    // An encrypted empty text decrypts to a lone terminator, so zero is 0 here and the result is
    // empty. left() makes its own copy, which the wipe leaves intact.
    if (zero >= 0) {
        QByteArray text = plain.left(zero);
        wipe(plain);
        return text;
    }
    return plain;
}

QByteArray crypton::encrypt(const QByteArray &text)
{
    if (!loadPublicKey()) {
        qCritical("Unable to load RSA public key");
        return {};
    }
    // Read without the lock: once set, the pointer is not replaced before the destructor.
    return rsaEncrypt(text, m_publicKey);
}

QByteArray crypton::decrypt(const QByteArray &block)
{
    if (!loadPrivateKey()) {
        qCritical("Unable to load RSA private key");
        return {};
    }
    return rsaDecrypt(block, m_privateKey);
}

} // namespace yauth
