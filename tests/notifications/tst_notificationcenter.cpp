// The user-notification centre: merging by code and category, the two-second
// hold and the one-second delivery on the process clock, and the texts.

#include "clock.h"
#include "notificationcenter.h"

#include <QtTest>

using namespace notifications;

namespace {

// The byte total is ten per file, so a merge can be checked on both sums: posts of 1 and 2 files
// must give 3 files and 30 bytes.
std::shared_ptr<notification> files(int code, int category, int count)
{
    return std::make_shared<notification>(code, category, Count(count, qint64(count) * 10), nullptr);
}

// Pairs a notification with the process-clock time at which the subscriber received it, so a test
// can measure the delay in nominal milliseconds.
struct Delivered
{
    std::shared_ptr<notification> item;
    qint64 atMs;
};

} // namespace

// All delivery tests share the process-wide centre and the single subscriber installed in
// initTestCase, which Qt Test runs first. Each test must therefore collect everything it posts, or
// a leftover delivery would be counted by the next one.
class TestNotificationCenter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void likePostsMergeAndWaitForAPause();
    void unlikePostsStaySeparate();
    void sharedFolderPostsKeepTheNewest();
    void messagesKeepTheNewest();
    void texts_data();
    void texts();

private:
    std::vector<Delivered> waitForDeliveries(size_t count);

    std::unique_ptr<yclock::ScopedClock> m_clock;
    std::vector<Delivered> m_delivered;
};

void TestNotificationCenter::initTestCase()
{
    // Ten nominal seconds pass in one real second.
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    // Posted before anyone listens: kept, merged, delivered after subscribe.
    post(files(0, 2, 1));
    // Same code and category as the post before, so both must share one pending entry even with no
    // subscriber yet.
    post(files(0, 2, 2));
    QCOMPARE(notificationcenter::instance()->pendingCount(), size_t(1));
    notificationcenter::instance()->subscribe([this](std::shared_ptr<notification> n) {
        // The time is taken inside the callback because the waiting test polls and would notice
        // the delivery later.
        m_delivered.push_back({n, yclock::nowMs()});
    });
    const auto early = waitForDeliveries(1);
    QCOMPARE(early.at(0).item->files(), 3);
    QCOMPARE(early.at(0).item->bytes(), 30);
}

std::vector<Delivered> TestNotificationCenter::waitForDeliveries(size_t count)
{
    // The QTRY macro leaves its function with a plain return, which a function returning a vector
    // can't contain, hence the lambda. After a time-out the failure is recorded but execution goes
    // on below, so the result may hold fewer than count items.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(m_delivered.size() >= count, 20000); }();
    auto out = m_delivered;
    // Emptied so that the next wait counts new deliveries only.
    m_delivered.clear();
    return out;
}

void TestNotificationCenter::likePostsMergeAndWaitForAPause()
{
    auto &clock = m_clock->clock();
    // Three backup results half a second apart: one delivery for three files,
    // two to three seconds after the last.
    auto center = notificationcenter::instance();
    center->post(files(0, 2, 1));
    // Moves the clock without sleeping. Half a second is shorter than the two-second hold, so the
    // earlier post is still pending when the next one arrives.
    clock.advance(500);
    center->post(files(0, 2, 1));
    clock.advance(500);
    // Read before the last post, so the measured gap covers the whole hold that follows it.
    const qint64 last = yclock::nowMs();
    center->post(files(0, 2, 1));
    const auto got = waitForDeliveries(1);
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got.at(0).item->files(), 3);
    QCOMPARE(got.at(0).item->text(), QStringLiteral("3 files were uploaded."));
    QVERIFY2(got.at(0).atMs - last > notificationcenter::HoldMs, qPrintable(QString::number(got.at(0).atMs - last)));
    // The tick is coarse and the machine may be slow: only the lower bound is firm.
    QCOMPARE(center->pendingCount(), size_t(0));
}

void TestNotificationCenter::unlikePostsStaySeparate()
{
    auto center = notificationcenter::instance();
    center->post(files(0, 0, 4));
    // Only the code differs from the post above, and that alone must keep the two apart. They are
    // expected in posting order.
    center->post(files(1, 0, 1));
    const auto got = waitForDeliveries(2);
    QCOMPARE(got.size(), size_t(2));
    QCOMPARE(got.at(0).item->text(), QStringLiteral("4 files downloaded."));
    QCOMPARE(got.at(1).item->text(), QStringLiteral("1 file deleted."));
}

void TestNotificationCenter::sharedFolderPostsKeepTheNewest()
{
    auto center = notificationcenter::instance();
    center->post(std::make_shared<notification>(2, "bob", "Photos", nullptr));
    // Shared-folder posts carry names instead of counts, so there is nothing to add up: the later
    // one replaces the earlier.
    center->post(std::make_shared<notification>(2, "carol", "Music", nullptr));
    const auto got = waitForDeliveries(1);
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got.at(0).item->text(), QStringLiteral("carol joined the 'Music' folder."));
    QCOMPARE(got.at(0).item->title(), QStringLiteral("Shared folder"));
}

void TestNotificationCenter::messagesKeepTheNewest()
{
    // A state the user must know of: a later post of the same code replaces
    // the earlier one's title and text.
    auto center = notificationcenter::instance();
    center->post(notification::message(900, "The sync folder is not available", "It is missing"));
    center->post(notification::message(900, "The sync folder is back", "Sync has resumed."));
    const auto got = waitForDeliveries(1);
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got.at(0).item->title(), QStringLiteral("The sync folder is back"));
    QCOMPARE(got.at(0).item->text(), QStringLiteral("Sync has resumed."));
}

void TestNotificationCenter::texts_data()
{
    QTest::addColumn<int>("category");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("download, none counts as one") << 0 << 0 << 0 << "Sync folder updated" << "1 file downloaded.";
    QTest::newRow("download, one") << 0 << 0 << 1 << "Sync folder updated" << "1 file downloaded.";
    QTest::newRow("download, many") << 0 << 0 << 2 << "Sync folder updated" << "2 files downloaded.";
    QTest::newRow("deleted, many") << 0 << 1 << 12 << "Sync folder updated" << "12 files deleted.";
    QTest::newRow("sync upload, one") << 1 << 0 << 1 << "Sync folder updated" << "1 file uploaded.";
    // The number is expected without a thousands separator.
    QTest::newRow("sync upload, many") << 1 << 0 << 1000 << "Sync folder updated" << "1000 files uploaded.";
    QTest::newRow("backup, one") << 2 << 0 << 1 << "Backup complete" << "1 file was uploaded.";
    QTest::newRow("backup, many") << 2 << 0 << 5 << "Backup complete" << "5 files were uploaded.";
    // An unknown code spoils only the text, as the title still follows the category; the unknown
    // category in the next row spoils both.
    QTest::newRow("sync, unknown code") << 0 << 2 << 1 << "Sync folder updated" << "Invalid translation";
    QTest::newRow("category 5") << 5 << 0 << 1 << "Invalid translation" << "Invalid translation";
}

void TestNotificationCenter::texts()
{
    QFETCH(int, category);
    QFETCH(int, code);
    QFETCH(int, count);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // The constructor takes the code first, while the data columns list the category first.
    const notification n(code, category, Count(count, 0), nullptr);
    QCOMPARE(n.title(), title);
    QCOMPARE(n.text(), text);

    // Only the three download rows, with category 0 and code 0, get past this return.
    if (category != 0 || code != 0)
        return;
    // The shared-folder texts, once.
    const QStringList shared = {"", "Invalid translation", "bob joined the 'F' folder.", "bob left the 'F' folder.",
                                "The 'F' folder is no longer shared.",
                                "bob has invited you to share a folder called 'F'.",
                                "You are now sharing the 'F' folder.", "You are no longer sharing the 'F' folder."};
    // The list starts with an unused entry so that its index equals the code. Code 1 has no
    // shared-folder text.
    for (int c = 1; c <= 7; ++c)
        QCOMPARE(notification(c, "bob", "F", nullptr).text(), shared.at(c));
}

// Supplies an application object without a GUI, so the waits can process events without a display.
QTEST_GUILESS_MAIN(TestNotificationCenter)
#include "tst_notificationcenter.moc"
