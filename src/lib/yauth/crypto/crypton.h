#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace yauth {

// Where the client's RSA key pair comes from. The defaults are the pair
// carried in the program's resources; a deployment replaces them through
// settings that the settings store reads (see configuredKeySource() in core).
struct KeySource
{
    QString publicKeyFile;
    QString privateKeyFile;
    QByteArray passphraseBase64; // the pass phrase as Base64 text

    static KeySource defaults();
};

// An RSA key pair with single-block public-key encryption and private-key
// decryption (RSAES-PKCS1-v1_5). Keys are loaded on first use and kept; a
// failed load is tried again at the next use.
class crypton
{
public:
    // The built-in pair.
    crypton();
    explicit crypton(const KeySource &source);
    ~crypton();
    crypton(const crypton &) = delete;
    crypton &operator=(const crypton &) = delete;

    bool loadPrivateKey();
    bool loadPublicKey();

    // One block with the given key; an absent key gives an empty result.
    // The text ends at its first zero byte; with a 2048-bit key the zero
    // terminator is encrypted too.
    static QByteArray rsaEncrypt(const QByteArray &text, EVP_PKEY *key);
    static QByteArray rsaDecrypt(const QByteArray &block, EVP_PKEY *key);

    QByteArray encrypt(const QByteArray &text);
    QByteArray decrypt(const QByteArray &block);

private:
    KeySource m_source;
    QMutex m_mutex;
    EVP_PKEY *m_publicKey = nullptr;
    EVP_PKEY *m_privateKey = nullptr;
};

} // namespace yauth
