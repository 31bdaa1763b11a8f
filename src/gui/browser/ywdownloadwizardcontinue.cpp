/*
 * Turns a selection of tree rows into a download job and lets it start only into a usable local
 * folder. startParser feeds folders and files to a parser that then works in a thread of its own;
 * its progress reaches updateFromParser and its finished listing started_job, which sets
 * m_parseDone. Separately, triggerDelayedUpdateOfSpace judges the typed folder, and
 * updateStartButton joins both results with the arrival of the mount point list. Start asks the
 * parser to commit and waits for committed before passing the job on, while Cancel tells it to
 * stop without keeping anything. m_starting and m_closed keep the two endings apart.
 */
#include "ywdownloadwizardcontinue.h"
#include "ui_ywdownloadwizardcontinue.h"

#include "filesystem.h"
#include "logging.h"
#include "prompt.h"
#include "treemodel.h"
#include "utils.h"
#include "ywmimetypes.h"
#include "ywsettings.h"

#include <QAction>
#include <QBitmap>
#include <QDebug>
#include <QResizeEvent>
#include <QThread>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YDLWC");
    return l;
}

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
constexpr int kMaxLocationAttempts = 20;
constexpr int kMaxDatabaseWaits = 500;
const QSize kPanel(640, 400);

// Walks up to the root, because a file inside a deleted folder counts as deleted even if its own
// flag is not set. The item must not be null: the loop would bear it, the trash test after it
// would not.
bool inheritsDeletion(const treeItem *item)
{
    for (const treeItem *at = item; at; at = at->parentItem()) {
        if (at->isDeleted())
            return true;
    }
    return item->isInTrash();
}

} // namespace

ywDownloadWizardContinue::ywDownloadWizardContinue(treeModel *model, QList<QModelIndex> selected, QSize hostSize,
                                                   QWidget *parent)
    : QWidget(parent), ui(new Ui::ywDownloadWizardContinue), m_model(model), m_selected(std::move(selected))
{
    initBrowserResources();
    ui->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    resize(hostSize);
    ui->cancelButton->setText(tr("Cancel"));
    ui->startDownloadButton->setText(tr("Start download"));
    ui->statusLabelValueHeader->setText(tr("Preparing download"));
    ui->statusLabelValue->setText(tr("Waiting for server"));
    ui->unlistedLabel->hide();
    m_escape = new QAction(this);
    m_escape->setShortcut(QKeySequence(Qt::Key_Escape));
    // Escape works while the focus is on the panel or on a widget inside it, and leaves the rest
    // of the main window alone.
    m_escape->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(m_escape, &QAction::triggered, this, &ywDownloadWizardContinue::on_cancelButton_clicked);
    addAction(m_escape);
    ui->choseLocationUri->setText(YWSettings::instance()->lastDownloadLocation());
    // Shows a first verdict on the remembered folder. The Start button cannot come on through it,
    // since m_parseDone is still false.
    triggerDelayedUpdateOfSpace();
    ui->startDownloadButton->setEnabled(false);
    ui->checkBox->hide();
}

// The parser belongs to another thread, so it is told by a queued call rather than called
// directly.
ywDownloadWizardContinue::~ywDownloadWizardContinue()
{
    // Gone without Start or Cancel: the job is dropped.
    if (!m_closed && m_parser)
        QMetaObject::invokeMethod(m_parser, "stoprightnow", Qt::QueuedConnection, Q_ARG(bool, false));
    delete ui;
}

void ywDownloadWizardContinue::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const QSize host = event->size();
    // Half of what the host has beyond the panel goes to each side: a host of 1000 by 700 gives
    // margins of 180 and 150. A smaller host gives 0.
    const int h = qMax(0, (host.width() - kPanel.width()) / 2);
    const int v = qMax(0, (host.height() - kPanel.height()) / 2);
    ui->failframe->layout()->setContentsMargins(h, v, h, v);
}

void ywDownloadWizardContinue::setMountPointList(const QStringList &paths)
{
    m_mountpoints = paths;
    // The flag counts, not the content: an empty list is also an answer. The polling in
    // triggerDelayedUpdateOfSpace notices it, so nothing is checked again from here.
    m_mountpointsKnown = true;
}

void ywDownloadWizardContinue::forceIntermediatePath(QString bp)
{
    m_intermediatePath = bp;
    m_hasIntermediatePath = true;
}

void ywDownloadWizardContinue::startParser()
{
    ui->choseLocationChangeButton->setText(tr("Change"));
    ui->choseLocationLabel->setText(tr("Choose where to save your download:"));
    m_parseDone = false;
    QStringList folders;
    QStringList includeDeleted;
    QList<YDownload::Entry> files;
    for (const QModelIndex &index : qAsConst(m_selected)) {
        treeItem *item = m_model ? m_model->getItem(index) : nullptr;
        // The parent entry and search nodes are rows of the view, not things to download; rows
        // whose item is gone are passed over too.
        if (!item || item->isDotDot() || item->isSearchNode())
            continue;
        const bool deleted = inheritsDeletion(item);
        // Single files and old revisions go to the parser as finished entries; all else is passed
        // as a folder path for it to list.
        const bool isFile = item->isFile() || item->isRevision();
        if (deleted) {
            if (isFile) {
                YLOG_TRACE(logger(), "Including deleted file %1", Log::escaped(item->rootPath()));
            } else {
                YLOG_TRACE(logger(), "Including deleted files in %1", Log::escaped(item->rootPath()));
                // Only folders need this extra list. A deleted file is named by its own entry
                // below.
                includeDeleted << QLatin1Char('/') + item->rootPath();
            }
        }
        if (isFile) {
            YDownload::Entry file;
            file.name = item->name();
            // A revision row hangs under its file, so the path comes from the parent, while
            // revision number, size, times and checksum come from the revision itself.
            const treeItem *owner = item->isRevision() && item->parentItem() ? item->parentItem() : item;
            file.path = QLatin1Char('/') + owner->rootPath();
            file.revision = int(qMax<qint64>(0, item->revisionNumber()));
            file.size = item->size();
            // Only the low 32 bits of the times are kept, matching the unsigned cast.
            file.created = uint(item->created() & 0xffffffffLL);
            file.modified = uint(item->modified() & 0xffffffffLL);
            file.checksum = item->md5();
            file.state = 3;
            files << file;
        } else {
            folders << QLatin1Char('/') + item->rootPath();
        }
    }
    ui->startDownloadButton->setEnabled(false);
    YWSettings *settings = YWSettings::instance();
    auto *parser = new YDownload::YDownloadParser(settings->uname(), QString(), settings->appDir());
    m_parser = parser;
    parser->setIncludeDeletedFolders(includeDeleted);
    for (const QString &folder : qAsConst(folders))
        parser->addRequest(folder);
    // The thread has no parent, so it can outlive this panel while the parser winds up. It ends by
    // a chain: the parser's destruction makes it quit, and its finished signal deletes it.
    auto *thread = new QThread;
    thread->start(QThread::InheritPriority);
    // Requests and files are handed over before moveToThread, while the parser still belongs to
    // this thread. After the move it is reached only by queued calls and signals.
    parser->addFiles(files);
    parser->moveToThread(thread);
    connect(parser, qOverload<qint64, qint64>(&YDownload::YDownloadParser::parseProgress), this,
            &ywDownloadWizardContinue::updateFromParser);
    connect(parser, &YDownload::YDownloadParser::startedQueue, this, &ywDownloadWizardContinue::started_job);
    connect(parser, &YDownload::YDownloadParser::committed, this, &ywDownloadWizardContinue::committed);
    // The signal's argument is the parser's order: false from Cancel drops the job, true keeps it.
    // Since the two live in different threads, the call is queued.
    connect(this, &ywDownloadWizardContinue::closedByUser, parser, &YDownload::YDownloadParser::stoprightnow);
    connect(parser, &QObject::destroyed, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    startPrepareText();
    // Queued so that the listing runs in the parser's thread and not in this one, and after the
    // connections above are in place.
    QMetaObject::invokeMethod(parser, "startLoading", Qt::QueuedConnection);
}

void ywDownloadWizardContinue::startPrepareText()
{
    if (!m_animation) {
        m_animation = new QTimer(this);
        connect(m_animation, &QTimer::timeout, this, &ywDownloadWizardContinue::animateStatusText);
    }
    m_animationStep = 0;
    ui->dotdotlabel->show();
    m_animation->start(200);
}

void ywDownloadWizardContinue::animateStatusText()
{
    // Counted up before use, so the first tick shows dots[1], two dots. Step 5 shows none and step
    // 6 starts over with one, a round of 1.2 seconds at 200 ms a tick.
    ++m_animationStep;
    static const char *const dots[] = {".", "..", "...", "....", ".....", ""};
    ui->dotdotlabel->setText(QString::fromLatin1(dots[m_animationStep % 6]));
}

void ywDownloadWizardContinue::endPrepareText()
{
    // Each progress report comes through here, so a timer that is already gone must be accepted.
    if (m_animation) {
        m_animation->stop();
        m_animation->deleteLater();
        m_animation = nullptr;
    }
    ui->dotdotlabel->hide();
}

void ywDownloadWizardContinue::updateFromParser(qint64 totalfiles, qint64 totalbytes)
{
    endPrepareText();
    m_totalFiles = totalfiles;
    m_totalBytes = totalbytes;
    ui->statusLabelValue->setText(tr("Processing... %1 files %2 sofar").arg(totalfiles).arg(format_size(totalbytes)));
}

void ywDownloadWizardContinue::parseWarning(YDownload::EncounteredError err)
{
    m_warning = err;
    YLOG_WARN(logger(), "Unable to create %1 files locally. Or fixed %2 paths", err.files, err.replacedCount);
}

void ywDownloadWizardContinue::started_job(DownloadJobDescription job)
{
    m_job = job;
    endPrepareText();
    m_totalFiles = job.total.files;
    m_totalBytes = job.total.bytes;
    ui->statusLabelValue->setText(tr("%1 files - %2").arg(m_totalFiles).arg(format_size(m_totalBytes)));
    ui->statusLabelValueHeader->setText(tr("Ready to download!"));
    QStringList notes;
    // Folders and names left out do not stop the job; they are told, and the closing sentence
    // about Start and Cancel is added only if there is something to tell.
    if (job.unlisted > 0)
        notes << tr("%n folder(s) could not be listed and are not part of this download.", nullptr, job.unlisted);
    if (job.refused > 0)
        notes << tr("%n file(s) have names that cannot be stored here and are left out.", nullptr, job.refused);
    if (!notes.isEmpty()) {
        notes << tr("Start downloads what was listed; Cancel drops it.");
        ui->unlistedLabel->setText(notes.join(QLatin1Char(' ')));
        ui->unlistedLabel->show();
    }
    // Must be set before updateStartButton, which returns at once without it.
    m_parseDone = true;
    updateStartButton();
    triggerDelayedUpdateOfSpace();
}

QString ywDownloadWizardContinue::location() const
{
    QString text = ui->choseLocationUri->text().trimmed();
    // Trailing separators go, so "/data/in//" becomes "/data/in", but a lone "/" stays because the
    // last character is never cut.
    while (text.size() > 1 && (text.endsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('\\'))))
        text.chop(1);
    return text;
}

// 0 hides the icon, 1 shows the check mark and any other value the error mark.
void ywDownloadWizardContinue::setStatusIcon(int which)
{
    if (which == 0) {
        ui->spaceAvaliableStatusIconLabel->hide();
        return;
    }
    const QPixmap pixmap(which == 1 ? QStringLiteral(":/images/non-wl-images/misc/check_icon_24.png")
                                    : QStringLiteral(":/images/non-wl-images/misc/error_icon_24.png"));
    ui->spaceAvaliableStatusIconLabel->setPixmap(pixmap);
    ui->spaceAvaliableStatusIconLabel->setMask(pixmap.mask());
    ui->spaceAvaliableStatusIconLabel->setProperty("statusIcon", which);
    ui->spaceAvaliableStatusIconLabel->show();
}

void ywDownloadWizardContinue::updateStartButton()
{
    if (!m_parseDone)
        return;
    if (!m_locationGood || !m_mountpointsKnown) {
        setStatusIcon(2);
        ui->startDownloadButton->setEnabled(false);
        return;
    }
    const qint64 need = qMax<qint64>(0, m_totalBytes);
    // The room must be greater than the need: with 100 bytes needed, exactly 100 free is refused.
    if (m_freeBytes > need) {
        setStatusIcon(1);
        ui->startDownloadButton->setEnabled(true);
    } else {
        setStatusIcon(2);
        ui->startDownloadButton->setEnabled(false);
        ui->spaceAvaliableValue->setText(tr("Not enough space at chosen location: %1 needed, %2 free")
                                             .arg(format_size(need), format_size(qMax<qint64>(0, m_freeBytes))));
    }
    // Reached only with a good folder, so a bad one is not remembered. The text is stored as
    // typed, not as location() trims it.
    YWSettings::instance()->setLastDownloadLocation(ui->choseLocationUri->text());
}

void ywDownloadWizardContinue::startDelayedUpdateOfSpace()
{
    if (!m_debounce) {
        m_debounce = new QTimer(this);
        m_debounce->setSingleShot(true);
        connect(m_debounce, &QTimer::timeout, this, &ywDownloadWizardContinue::triggerDelayedUpdateOfSpace);
    }
    // Only the first keystroke of a burst changes the text and clears the icon. Each later one
    // just starts the second of waiting again.
    if (!m_debounce->isActive()) {
        ui->spaceAvaliableValue->setText(tr("Calculating avaliable space..."));
        setStatusIcon(0);
    }
    m_debounce->start(1000);
    ui->startDownloadButton->setEnabled(false);
    // A newly typed folder gets the full number of retries.
    m_attempts = 0;
}

void ywDownloadWizardContinue::triggerDelayedUpdateOfSpace()
{
    // A direct call replaces a check still waiting. The timer goes by deleteLater because this
    // method may be running from that timer's own timeout signal.
    if (m_debounce) {
        m_debounce->stop();
        m_debounce->deleteLater();
        m_debounce = nullptr;
    }
    ++m_attempts;
    const QString where = location();
    const QString sync = YWSettings::instance()->syncLocalLocation();
    const bool exists = !where.isEmpty() && FileSystem::Exists(where);
    QString message;
    // Tested first, so the sync folder is refused with its own message whether or not it exists.
    // An empty setting switches the test off.
    if (!sync.isEmpty() && (where == sync || FileSystem::IsSubPath(sync, where))) {
        message = tr("Cannot download into sync folder");
        m_locationGood = false;
        m_freeBytes = -1;
    } else if (!exists) {
        message = tr("The location does not exist. Cannot calculate avaliable space...");
        m_locationGood = false;
        m_freeBytes = -2;
    } else if (!FileSystem::IsDirectory(where)) {
        message = tr("The location is not a folder. Cannot download to this location");
        m_locationGood = false;
        m_freeBytes = -3;
    } else {
        m_freeBytes = FileSystem::FreeSpace(where);
        if (m_freeBytes >= 0) {
            // Counted in units of 2^30 bytes: 5368709120 free bytes are shown as 5.00.
            message = tr("Space avaliable at chosen location %1 GB").arg(double(m_freeBytes) / double(kGiB), 0, 'f', 2);
            m_locationGood = true;
        } else {
            message = tr("Error getting disk space from system");
            m_locationGood = false;
        }
    }
    ui->startDownloadButton->setEnabled(m_locationGood && m_parseDone);
    // A good folder still has to wait for the mount point list. It is polled every 10 ms up to the
    // 500th attempt, about five seconds; after that the code falls through and updateStartButton
    // shows the error mark.
    if (m_locationGood && !m_mountpointsKnown && m_attempts < kMaxDatabaseWaits) {
        ui->spaceAvaliableValue->setText(tr("Waiting for database..."));
        QTimer::singleShot(10, this, &ywDownloadWizardContinue::triggerDelayedUpdateOfSpace);
        return;
    }
    ui->spaceAvaliableValue->setText(message);
    // Until the listing is done the icon speaks for the folder alone, as the size needed is not
    // known yet.
    if (!m_parseDone)
        setStatusIcon(m_locationGood ? 1 : 2);
    // Comes after the message is set, because it may replace it with the one about too little
    // space.
    updateStartButton();
    // A missing folder may still appear, so a bad result is tried again every 250 ms up to the
    // 20th attempt, just under five seconds. The lambda looks again first: a good result or new
    // typing in the meantime makes the retry needless.
    if (!m_locationGood && m_attempts < kMaxLocationAttempts)
        QTimer::singleShot(250, this, [this] {
            if (!m_locationGood && !m_debounce)
                triggerDelayedUpdateOfSpace();
        });
}

void ywDownloadWizardContinue::on_choseLocationUri_textEdited(QString)
{
    startDelayedUpdateOfSpace();
}

// Finishing the edit checks at once instead of waiting out the typing delay. Slots named on_...
// are connected by name in setupUi, so renaming one cuts its connection.
void ywDownloadWizardContinue::on_choseLocationUri_editingFinished()
{
    triggerDelayedUpdateOfSpace();
    m_attempts = 0;
}

void ywDownloadWizardContinue::on_choseLocationChangeButton_clicked()
{
    prompt::FolderQuestion question;
    question.title = tr("Choose a folder to save the download in");
    question.startFolder = ui->choseLocationUri->text();
    const QString folder = prompt::askFolder(question, this);
    if (folder.isEmpty())
        return;
    if (FileSystem::Exists(folder))
        ui->choseLocationUri->setText(folder);
    // setText does not emit textEdited, so the check has to be started by hand here.
    m_attempts = 0;
    triggerDelayedUpdateOfSpace();
}

void ywDownloadWizardContinue::on_startDownloadButton_clicked()
{
    if (m_starting || !m_parseDone)
        return;
    const QString where = location();
    if (!FileSystem::Exists(where))
        qDebug() << "ERROR NO SUCH PATH" << where;
    m_job.path = where;
    m_job.total = Count(m_totalFiles, m_totalBytes);
    // From here on a second Start and Cancel are both ignored. The panel is only hidden, not
    // deleted, because it must still receive committed.
    m_starting = true;
    ui->startDownloadButton->setEnabled(false);
    ui->cancelButton->setEnabled(false);
    hide();
    // The job goes on once its database holds every row.
    if (m_parser)
        QMetaObject::invokeMethod(m_parser, "stoprightnow", Qt::QueuedConnection, Q_ARG(bool, true));
    else
        committed(true);
}

// Acts only after Start, only once and only if the job was kept. The panel reports itself closed
// before it hands on the job, so a host sees the two signals in that order.
void ywDownloadWizardContinue::committed(bool kept)
{
    if (!m_starting || m_closed || !kept)
        return;
    m_closed = true;
    emit closedByUser(true);
    emit download_job_started(m_job);
    hide();
    deleteLater();
}

void ywDownloadWizardContinue::on_cancelButton_clicked()
{
    if (m_closed || m_starting)
        return;
    m_closed = true;
    if (m_debounce)
        m_debounce->stop();
    // This signal is also what stops the parser, through the connection made in startParser. With
    // m_closed already set, the destructor does not tell it again.
    emit closedByUser(false);
    hide();
    deleteLater();
}

void ywDownloadWizardContinue::on_checkBox_clicked(bool) {}
