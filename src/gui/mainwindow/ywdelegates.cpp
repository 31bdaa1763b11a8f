/*
 * Paints the rows of the folder, upload and download views and supplies the share buttons of a
 * file table. For a folder, countLine, statusLine and progressLine each turn a Mountpoint into a
 * short HTML text, and paint places them in the row. They leave a text empty where another one
 * covers the state, so a change to one needs a look at the others. The upload and download
 * delegates draw a progress bar for some rows and leave the rest to the standard painting. Clicks
 * on share buttons come back through a signal mapper as a row number.
 */
#include "ywdelegates.h"

#include "downloadmodel.h"
#include "filecounttext.h"
#include "mountpointmodel.h"
#include "treeitem.h"
#include "uploadmodel.h"
#include "utils.h"
#include "ywmimetypes.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEvent>
#include <QSignalMapper>
#include <QDateTime>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QTextDocument>

#include <cmath>

namespace {

// The text goes in as HTML without escaping, so callers must escape whatever is not meant as
// markup. It is filled in last, which leaves a percent sign or marker inside it alone. The colour
// is given as hex digits without the hash.
QString span(const QString &colour, int px, const QString &text)
{
    return QStringLiteral("<span style=\"color:#%1; font-size: %2px;\">%3</span>").arg(colour).arg(px).arg(text);
}

// The document gets no width, so long lines are not wrapped and may run past the row. The colour
// applies where the HTML sets none, and saving the painter keeps the shift from reaching the next
// text.
void drawRichText(QPainter *painter, const QPoint &at, const QString &html, const QColor &colour)
{
    QTextDocument doc;
    doc.setHtml(html);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, colour);
    painter->save();
    painter->translate(at);
    doc.documentLayout()->draw(painter, context);
    painter->restore();
}

} // namespace

ywFolderDelegate::ywFolderDelegate(QListView *view, MountpointModel *model, QObject *parent)
    : QAbstractItemDelegate(parent)
    , m_view(view)
    , m_model(model)
{
    initBrowserResources();
}

// Builds the text under the folder's name. The first matching branch wins, so an exclusion above
// the root hides the missing and suspended cases, and a missing folder hides the suspended one. If
// no branch matches, the result is a span without text.
QString ywFolderDelegate::countLine(const Mountpoint &mp)
{
    if (mp.status == Mountpoint::ScheduleWaiting)
        return QString();
    QString colour = mp.exists ? QStringLiteral("666666") : QStringLiteral("ff0000");
    const Count all = mp.count(Mountpoint::ScanStatusCount);
    QString text;
    if (mp.status == Mountpoint::ExcludedAboveRoot) {
        colour = QStringLiteral("ff0000");
        text = tr("Warning: An exclusion is blocking backup of this folder.");
    } else if (!mp.exists) {
        text = tr("Not found");
    } else if (mp.suspended) {
        colour = QStringLiteral("ff0000");
        text = tr("Suspended backup");
    } else if (mp.status == Mountpoint::QueuedForScan && all.files == 0) {
        text = tr("Preparing to scan...");
    } else if (all.files >= 1 && mp.count(Mountpoint::UploadDoneCount).files > all.files) {
        // More files uploaded than counted means the count is still behind: 12 done against 10
        // counted reads as scanning, while 8 against 10 shows the count.
        text = tr("Scanning...");
    } else if (all.files >= 1) {
        text = file_count_text(all);
    } else if (mp.status == Mountpoint::AllGood) {
        text = tr("no files");
    }
    return span(colour, 10, text);
}

// Builds the text to the right of the count line, by priority: nothing for a missing or suspended
// folder, which countLine reports, then an account lock, then upload errors, then the plain
// status.
QString ywFolderDelegate::statusLine(const Mountpoint &mp, const Error &lockError)
{
    if (!mp.exists || mp.suspended)
        return QString();
    if (lockError.isAccountLock()) {
        const bool breach = lockError.code() == 46 || lockError.code() == 50;
        return span(QStringLiteral("ff0000"), 10,
                    breach ? tr("Your account is locked due to violation of terms and conditions ")
                           : tr("Your account is locked"));
    }
    const int errors = mp.count(Mountpoint::UploadErrorCount).files;
    const QString uploaded = tr("Uploaded %1 / %2 files")
                                 .arg(mp.count(Mountpoint::UploadDoneCount).files)
                                 .arg(mp.count(Mountpoint::UploadTotalCount).files);
    // Errors take the place of the status text, but a folder being uploaded shows both: with 120
    // of 200 files done and 3 failed, the upload count is followed by "3 errors". A stopping or
    // paused folder keeps its status text.
    if (errors > 0 && mp.status != Mountpoint::Stopping && mp.status != Mountpoint::Paused) {
        const QString errorText = QStringLiteral("<span style=\"color:#ff0000; font-size: 10px;\">%1 <span "
                                                 "style=\"color:#0000ff; font-size: 9px;\">%2</span></span>")
                                      .arg(tr("%1 errors").arg(errors), tr("( rightclick to view )"));
        if (mp.status == Mountpoint::Uploading)
            return span(QStringLiteral("666666"), 11, uploaded) + QStringLiteral(" &nbsp;&nbsp; ") + errorText;
        return errorText;
    }
    QString text;
    switch (mp.status) {
    case Mountpoint::Added: text = tr("Adding..."); break;
    case Mountpoint::AddingRemotely: text = tr("Creating on server..."); break;
    // These two stay blank; for AllGood the large text from progressLine tells the state.
    case Mountpoint::Created:
    case Mountpoint::AllGood: break;
    case Mountpoint::QueuedForScan: text = tr("Scan queued..."); break;
    case Mountpoint::Scanning: text = tr("Scanning..."); break;
    case Mountpoint::Uploading: text = uploaded; break;
    case Mountpoint::ScheduleWaiting: {
        // A start already past counts as 0 seconds. The upper bound is applied in 64 bits, before
        // the cast, so a distant start cannot overflow int.
        const qint64 secs = std::max<qint64>(0, QDateTime::currentDateTime().secsTo(mp.nextPeriodStart));
        text = tr("Next backup @ %1 :: %2")
                   .arg(format_duration(int(std::min<qint64>(secs, INT_MAX))),
                        mp.nextPeriodStart.toString(QStringLiteral("d MMM h:m")));
        break;
    }
    case Mountpoint::Paused: text = tr("Stopped"); break;
    case Mountpoint::Stopping: text = tr("Stopping..."); break;
    case Mountpoint::DeleteQueue:
    case Mountpoint::Deleting:
    case Mountpoint::DeletingRemotely: text = tr("Deleting..."); break;
    case Mountpoint::ScheduleRunning: text = tr("All is good"); break;
    default: text = tr("Idle"); break;
    }
    return span(QStringLiteral("666666"), 11, text);
}

// Builds the large text near the right edge, empty for missing, suspended or locked folders, whose
// state the other texts give. paint asks for it in four states, none of which reaches the
// "Unknown" default.
QString ywFolderDelegate::progressLine(const Mountpoint &mp, const Error &lockError)
{
    if (!mp.exists || mp.suspended || lockError.isAccountLock())
        return QString();
    QString text;
    switch (mp.status) {
    case Mountpoint::Uploading: {
        // Without files there is nothing to measure: no percentage.
        const int all = mp.count(Mountpoint::ScanStatusCount).files;
        if (all <= 0)
            return QString();
        // Counted files that need no upload pass for done. With 200 counted, 50 to upload and 20
        // of those uploaded, 30 remain and the result is 85.00 %.
        const int remaining =
            mp.count(Mountpoint::UploadTotalCount).files - mp.count(Mountpoint::UploadDoneCount).files;
        const double percent = double(all - remaining) / double(all) * 100.0;
        // If more files remain than were counted, say 15 against 10, the result would be -50, so
        // no figure is shown.
        if (percent < 0 || !std::isfinite(percent))
            return QString();
        text = QString::number(percent, 'f', 2) + QStringLiteral(" %");
        break;
    }
    case Mountpoint::ScheduleWaiting: return QString();
    case Mountpoint::AllGood:
    case Mountpoint::ScheduleRunning: text = tr("Up to date"); break;
    default: text = tr("Unknown"); break;
    }
    return span(QStringLiteral("000000"), 16, text);
}

void ywFolderDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QRect r = option.rect;
    const QColor pen = painter->pen().color();
    const Mountpoint *mp = m_model ? m_model->itemAt(index) : nullptr;
    const int width = m_view ? m_view->viewport()->width() : 0;
    const int height = m_view ? m_view->viewport()->height() : 0;
    // An index with no folder behind it gets the invitation to add one, placed from the viewport's
    // centre: a viewport of 600 by 400 gives an offset of 150, 150.
    if (!mp) {
        const QString block =
            QStringLiteral("<div style=\"font-size: 17px;color:#666666;\"><div align=\"center\">%1</div><div "
                           "align=\"center\">%2</div><div align=\"center\">%3</div></div>")
                .arg(tr("Drag folders into this area"), tr("or click \"Add Folder\" below").toHtmlEscaped(),
                     tr("to back up your files"));
        const QPoint at = m_view ? QPoint(width / 2 - 150, height / 2 - 50) : QPoint(150, 100);
        drawRichText(painter, r.topLeft() + at, block, pen);
        return;
    }
    if (option.state & QStyle::State_Selected)
        painter->fillRect(r, QColor(QStringLiteral("#e1e1e1")));
    // Loaded and scaled at the first folder row painted, then kept for the rest of the process.
    static const QPixmap icon = QPixmap(QStringLiteral(":restore-ui/folder/folder.png"))
                                    .scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    painter->drawPixmap(r.topLeft() + QPoint(10, 6), icon);
    drawRichText(painter, r.topLeft() + QPoint(50, 0),
                 QStringLiteral("<span style=\"color:black; font-weight:bold;\">%1</span>").arg(mp->name.toHtmlEscaped()),
                 pen);
    drawRichText(painter, r.topLeft() + QPoint(50, 17), countLine(*mp), pen);
    // The exclusion warning is long, and the status text would start on the same line at half the
    // width less 100, where the two could overlap.
    if (mp->status == Mountpoint::ExcludedAboveRoot)
        return;
    // Read once and handed to both texts, so they agree on the lock. m_model cannot be null here,
    // since mp came from it.
    const Error lock = m_model->lockError();
    drawRichText(painter, r.topLeft() + (m_view ? QPoint(width / 2 - 100, 17) : QPoint(100, 17)),
                 statusLine(*mp, lock), pen);
    if (mp->status == Mountpoint::Uploading || mp->status == Mountpoint::ScheduleWaiting
        || mp->status == Mountpoint::AllGood || mp->status == Mountpoint::ScheduleRunning)
        drawRichText(painter, r.topLeft() + (m_view ? QPoint(width - 100, 5) : QPoint(362, 5)),
                     progressLine(*mp, lock), pen);
}

// A height of 50 holds the 32-pixel icon drawn at 6 and the text line that starts at 17. Without a
// view, 100 replaces the viewport's width.
QSize ywFolderDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize((m_view ? m_view->viewport()->width() : 100) - 40, 50);
}

namespace {

// Draws through the application's style without a progress bar widget, so the range, text and
// state have to be filled in by hand. The value is printed as given; bringing it into range is up
// to the caller.
void drawBar(QPainter *painter, const QStyleOptionViewItem &option, int value)
{
    QStyleOptionProgressBar bar;
    bar.state = QStyle::State_Enabled;
    bar.direction = QApplication::layoutDirection();
    bar.rect = option.rect;
    bar.fontMetrics = QApplication::fontMetrics();
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = value;
    bar.text = QStringLiteral("%1%").arg(value);
    bar.textAlignment = Qt::AlignCenter;
    bar.textVisible = true;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}

} // namespace

ywUploadItemDelegate::ywUploadItemDelegate(UploadModel *model, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_model(model)
{
}

// The cast truncates, so 0.999 gives 99 and not 100. NaN and infinity are caught first, because
// converting them to int is undefined.
int ywUploadItemDelegate::percent(double fraction)
{
    if (!std::isfinite(fraction))
        return 0;
    return std::clamp(int(fraction * 100.0), 0, 100);
}

void ywUploadItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const
{
    // The model is asked for a row in the progress column only; in other columns row stays null
    // and the standard painting follows.
    const UploadData *row = m_model && index.column() == UploadModel::ProgressColumn ? m_model->itemAt(index.row())
                                                                                     : nullptr;
    if (row && (row->state == UploadData::Checksumming || row->state == UploadData::Uploading
                || row->state == UploadData::Done)) {
        drawBar(painter, option, percent(m_model->progressAt(index.row())));
        return;
    }
    // The model offers its rows for dragging only, which the view takes for
    // disabled rows; they are drawn as the live rows they are.
    QStyleOptionViewItem live(option);
    live.state |= QStyle::State_Enabled;
    live.palette.setCurrentColorGroup(QPalette::Normal);
    QStyledItemDelegate::paint(painter, live, index);
}

ywDownloadItemDelegate::ywDownloadItemDelegate(DownloadModel *model, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_model(model)
{
}

void ywDownloadItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    // Inactive downloads keep the standard painting even in the progress column. A fraction that
    // is negative or not finite is drawn as 0.
    if (m_model && index.column() == DownloadModel::ProgressColumn && m_model->isActiveAt(index.row())) {
        const double fraction = m_model->progressAt(index.row());
        drawBar(painter, option, std::isfinite(fraction) ? std::max(0, int(fraction * 100.0)) : 0);
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
}

QSize ywTableViewDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    return QSize(QItemDelegate::sizeHint(option, index).width(), 40);
}

YPushButtonAttr::YPushButtonAttr(bool shared, QWidget *parent)
    : QPushButton(parent)
{
    // The button filters its own events, so eventFilter sees a language change before QPushButton
    // does.
    installEventFilter(this);
    setShared(shared);
}

void YPushButtonAttr::setShared(bool shared)
{
    m_shared = shared;
    applyText();
}

void YPushButtonAttr::applyText()
{
    setText(m_shared ? tr("Unshare") : tr("Share"));
}

bool YPushButtonAttr::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this && event->type() == QEvent::LanguageChange) {
        applyText();
        // Returning true ends the event here; the label has just been rebuilt from m_shared.
        return true;
    }
    return QPushButton::eventFilter(watched, event);
}

YSharedFileDelegate::YSharedFileDelegate(QObject *parent)
    : QItemDelegate(parent)
    , m_mapper(new QSignalMapper(this))
{
    connect(m_mapper, &QSignalMapper::mappedInt, this, &YSharedFileDelegate::shareLinkClicked);
}

void YSharedFileDelegate::setProxyModel(ywModelFilterProxy *proxy)
{
    m_proxy = proxy;
}

// Makes the cell's widget: a share button for a file that is not deleted, in the shared column,
// and otherwise a blank widget instead of null. Until setProxyModel has supplied a proxy, the
// result is the blank widget.
QWidget *YSharedFileDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                           const QModelIndex &index) const
{
    const treeItem *item = index.isValid() && index.column() == SharedColumn && m_proxy ? m_proxy->getItem(index)
                                                                                         : nullptr;
    if (!item || !item->isFile() || item->isDeleted())
        return new QWidget(parent);
    auto *button = new YPushButtonAttr(item->isShared(), parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("a { color:red; }"));
    // The mapper ties the button to its proxy row at this moment, and a click sends that number
    // out as shareLinkClicked. QSignalMapper drops the mapping when the button is destroyed.
    m_mapper->setMapping(button, index.row());
    connect(button, &QPushButton::clicked, m_mapper, QOverload<>::of(&QSignalMapper::map));
    return button;
}
