#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>

// Makes a bundle of PEM root certificates the CA list of Qt's default TLS
// configuration, replacing the system's list.
class TLSConfig : public QObject
{
    Q_OBJECT

public:
    enum State { NotLoaded = 0, Loaded = 1, Failed = 2 };

    explicit TLSConfig(const QByteArray &bundle, QObject *parent = nullptr);

    // False in state Failed, true once loaded; otherwise loads.
    bool ensureLoaded();
    bool load();

    State state() const { return m_state; }
    // The certificates of the bundle once loaded. The process's TLS set-up
    // (Yftp::setup_tls) also hands them to the certificate-chain check.
    QList<QSslCertificate> certificates() const { return m_certificates; }

    // The root certificates built into the client (resource ":root_bundle"),
    // empty when the resource cannot be read.
    static QByteArray bundledRoots(bool *ok = nullptr);

    // Adds certificates to the CA list of the default configuration without
    // removing any and without turning verification off. Deployments name
    // their own bundle in the setting "security/rootBundleFile" instead.
    static void addCaCertificates(const QList<QSslCertificate> &certificates);

private:
    State m_state = NotLoaded;
    QByteArray m_bundle;
    QList<QSslCertificate> m_certificates;
};
