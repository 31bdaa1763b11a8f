#include "yauthcrypto.h"

namespace yauth {

yauth_crypto::yauth_crypto() : m_crypton(std::make_shared<crypton>()) {}

yauth_crypto::yauth_crypto(std::shared_ptr<crypton> shared) : m_crypton(std::move(shared)) {}

QByteArray yauth_crypto::encryptBlocks(const QByteArray &value)
{
    if (value.isEmpty())
        return value;
    // length / 200 + 1 pieces: a length that is a multiple of 200 ends with an
    // empty piece, whose block holds only the terminator.
    const int pieces = value.size() / PieceSize + 1;
    QByteArray stored;
    stored.reserve(pieces * BlockSize);
    for (int i = 0; i < pieces; ++i)
        stored += m_crypton->encrypt(value.mid(i * PieceSize, PieceSize));
    return stored;
}

QByteArray yauth_crypto::decryptBlocks(const QByteArray &stored)
{
    if (stored.isEmpty())
        return stored;
    QByteArray value;
    for (int offset = 0; offset < stored.size(); offset += BlockSize) {
        const QByteArray block = stored.mid(offset, BlockSize);
        if (block.size() == BlockSize)
            value += m_crypton->decrypt(block);
    }
    return value;
}

} // namespace yauth
