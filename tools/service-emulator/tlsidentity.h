#pragma once

#include <QByteArray>

namespace yemu {

// A certificate authority made at start and the server certificate it signs
// for 127.0.0.1 and localhost, all in PEM.
struct TlsIdentity
{
    QByteArray caCertificatePem;
    QByteArray serverCertificatePem;
    QByteArray serverKeyPem;

    bool isValid() const { return !caCertificatePem.isEmpty() && !serverKeyPem.isEmpty(); }
    // A fresh identity (RSA 2048, valid for 30 days).
    static TlsIdentity make();
};

} // namespace yemu
