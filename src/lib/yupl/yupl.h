#pragma once

// The upload engine's outward face. The engine runs on the upload thread
// around one uploader; other threads reach it only through these functions
// and through uploadstub handles, which queue calls by operation name.
//
//     yupl::initialize(appDir + "/db/reque_", ClientRequestContext::allocateUrl());
//     auto stub = yupl::make_stub();                  // on the caller's thread
//     connect(stub.get(), &yupl::uploadstub::finished, ...);
//     stub->start(yupl::make_uploaddata(root, path));
//     ...
//     yupl::shutdown();

#include "error.h"
#include "errorhandler.h"
#include "fileio.h"
#include "uploaddata.h"

#include <QMetaObject>
#include <QObject>

#include <memory>
#include <set>
#include <vector>

namespace yupl {

class uploader;
class uploadobserver;

// Starts the engine once per process: Error::AlreadyStarted when it runs.
Error initialize(QString database_prefix, QString allocate_url);
void register_error_handler(std::shared_ptr<error_handler> handler);
void update_config(config cfg);
// Quits the upload thread, waiting at most 100 ms for it.
void shutdown();
// Whether the upload thread runs.
bool is_running();

// The file system the engine's checksums read through; set before initialize
// (tests inject faults here). Default: the real one.
void set_file_system(std::shared_ptr<yfs::FileSystem> fs);

// The engine's uploader and upload observer (empty before initialize). For
// tests and diagnostics only: they live on the upload thread.
std::shared_ptr<uploader> current_uploader();
std::shared_ptr<uploadobserver> current_observer();

// Registers every value type that crosses into or out of the engine.
void register_engine_meta_types();

// A component's handle on the engine. It belongs to the thread that made it:
// its operations are called there and its reports arrive there.
class uploadstub : public QObject, public std::enable_shared_from_this<uploadstub>
{
    Q_OBJECT

public:
    explicit uploadstub(std::shared_ptr<yupl::uploader> engine);
    ~uploadstub() override;

    // Queue the data for upload; the id comes back at once and the outcome
    // later through finished(). post: the data carries its checksum.
    upload_id_t post(std::shared_ptr<uploaddata> data);
    upload_id_t start(std::shared_ptr<uploaddata> data);
    void abort(upload_id_t id);
    void abort(std::vector<upload_id_t> ids);
    void aborttag(tag_t tag);

    // Pass on the reports of every request of the engine, not only our own.
    bool report_all = false;

    int pending_count() const { return int(pending.size()); }

signals:
    void finished(std::shared_ptr<yupl::uploadrequest> req, Error err);

private slots:
    void finished_internal(std::shared_ptr<yupl::uploadrequest> req, Error err);

private:
    upload_id_t submit(std::shared_ptr<uploaddata> data, void (uploader::*operation)(std::shared_ptr<uploadrequest>));

    std::shared_ptr<yupl::uploader> m_uploader;
    std::vector<QMetaObject::Connection> connections;
    std::set<upload_id_t> pending;
};

// A new stub on the running engine; nullptr before initialize.
std::shared_ptr<uploadstub> make_stub();

} // namespace yupl

