#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

// Catches what the client hands the desktop to open (http, https, mailto and
// file addresses) for the life of the object. A local redirect page is read
// and recorded as the address it forwards to.
class OpenedPages : public QObject
{
    Q_OBJECT
public:
    OpenedPages();
    ~OpenedPages() override;

    QList<QUrl> opened;
    // The addresses as text, in order.
    QStringList texts() const;

public slots:
    void open(const QUrl &url);
};
