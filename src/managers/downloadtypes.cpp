/*
 * Makes the value types that the download managers pass around known to Qt's meta type system,
 * along with the core and Yftp types.
 */
#include "downloadtypes.h"

#include "downloadjobdatabase.h"
#include "yftptypes.h"

void register_download_meta_types()
{
    // The initialiser of a function static runs once, even if two threads arrive here together.
    static const bool done = [] {
        register_core_meta_types();
        Yftp::registerMetaTypes();
        qRegisterMetaType<DownloadJobDescription>("DownloadJobDescription");
        qRegisterMetaType<DownloadItemData>("DownloadItemData");
        qRegisterMetaType<SyncDownloadFile>("SyncDownloadFile");
        qRegisterMetaType<DownloadJobDatabase::File>("DownloadJobDatabase::File");
        qRegisterMetaType<QList<DownloadJobDatabase::File>>("QList<DownloadJobDatabase::File>");
        qRegisterMetaType<QList<DownloadJobDatabase::File> *>("QList<DownloadJobDatabase::File>*");
        return true;
    }();
    Q_UNUSED(done)
}
