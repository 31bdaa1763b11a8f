#pragma once

#include "crypton.h"

#include <QByteArray>

#include <memory>

namespace yauth {

// Encrypts values of any length block by block: every 200-byte piece becomes
// one 256-byte RSA block.
class yauth_crypto
{
public:
    static constexpr int PieceSize = 200;
    static constexpr int BlockSize = 256;

    // With the built-in key pair; the client passes the configured pair
    // (configuredKeySource() in core) through the other constructor.
    yauth_crypto();
    explicit yauth_crypto(std::shared_ptr<crypton> shared);

    QByteArray encryptBlocks(const QByteArray &value);
    QByteArray decryptBlocks(const QByteArray &stored);

    std::shared_ptr<crypton> keys() const { return m_crypton; }

private:
    std::shared_ptr<crypton> m_crypton;
};

} // namespace yauth
