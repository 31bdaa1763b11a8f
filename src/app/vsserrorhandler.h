#pragma once

// The upload error handler for locked files: an upload whose file could not
// be opened (Error::NotOpen), and whose extension is in the shadow-copy
// include list, is held while the helper process makes a copy, and is then
// handed back to the upload engine to be uploaded from the copy (or failed
// with the copy's error). The copy is removed once the upload has ended.
//
// The upload engine calls the handler on its own thread; copies are made by
// a YVss::Client on the thread of the wrapper (the application object's).
// The handler's pending and ready lists are shared under one lock.

#include "errorhandler.h"
#include "vssclient.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace yupl {
class uploadstub;
}

class vss_err_wrapper : public QObject
{
    Q_OBJECT

public:
    // The result callback: (upload id, the copy's path, the copy's error);
    // returns whether the upload still waits for the copy.
    using result_func = std::function<bool(int id, QString path, Error err)>;

    explicit vss_err_wrapper(QObject *parent = nullptr);
    ~vss_err_wrapper() override;

    void set_callback(result_func callback) { m_callback = std::move(callback); }
    YVss::Client *client() const { return m_client.get(); }

    // Any thread: queues the copy on the wrapper's thread.
    void requestCopy(QString path, int id);

private slots:
    void startCopy(QString path, int id);
    void copyCompleted(std::shared_ptr<YVss::CopyRequest> req);
    void uploadFinished(std::shared_ptr<yupl::uploadrequest> req, Error err);

private:
    void watchUploads();

    std::shared_ptr<YVss::Client> m_client;
    result_func m_callback;
    std::map<std::string, int> m_waiting; // source path -> upload id
    QHash<int, QString> m_copies;          // upload id -> copy in use
    std::shared_ptr<yupl::uploadstub> m_stub;
};

class vss_error_handler : public yupl::error_handler
{
public:
    // The wrapper lives on the calling thread.
    vss_error_handler();
    ~vss_error_handler() override;

    yupl::claim handle(std::shared_ptr<yupl::uploadrequest> req, Error err) override;
    std::vector<std::shared_ptr<yupl::handled_error>> take_ready() override;
    bool abort(upload_id_t id) override;
    int aborttag(tag_t tag) override;
    QString name() override { return QStringLiteral("vss_error_handler"); }

    vss_err_wrapper *wrapper() const { return m_wrapper.get(); }
    int pending_count() const;

private:
    struct State
    {
        QMutex lock;
        QHash<int, std::shared_ptr<yupl::uploadrequest>> pending;
        std::vector<std::shared_ptr<yupl::handled_error>> ready;
    };
    static bool result(const std::shared_ptr<State> &state, int id, const QString &path, const Error &err);

    std::shared_ptr<State> m_state;
    std::shared_ptr<vss_err_wrapper> m_wrapper;
};

// Creates the handler on the calling thread and registers it with the
// running upload engine (start-up, after the engine is initialised).
std::shared_ptr<vss_error_handler> install_vss_error_handler();
