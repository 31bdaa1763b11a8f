#include "timeutils.h"

#include <QtTest>

namespace {

// A version-1 UUID text for a number of 100-ns intervals after 1970-01-01.
QString uuidAt(qint64 intervalsSince1970)
{
    const quint64 count = quint64(intervalsSince1970) + 0x01b21dd213814000ULL;
    const quint32 low = quint32(count & 0xFFFFFFFF);
    const quint16 mid = quint16((count >> 32) & 0xFFFF);
    const quint16 hi = quint16(((count >> 48) & 0x0FFF) | 0x1000);
    return QStringLiteral("{%1-%2-%3-8000-00112233aabb}")
        .arg(low, 8, 16, QLatin1Char('0'))
        .arg(mid, 4, 16, QLatin1Char('0'))
        .arg(hi, 4, 16, QLatin1Char('0'));
}

} // namespace

Q_DECLARE_METATYPE(ScheduleTime)

class TestTimeUtils : public QObject
{
    Q_OBJECT

private slots:
    void scheduleAdd_data()
    {
        QTest::addColumn<ScheduleTime>("point");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<ScheduleTime>("expected");
        QTest::newRow("plain") << ScheduleTime{1, 8, 0} << QTime(2, 30) << ScheduleTime{1, 10, 30};
        QTest::newRow("minute carry") << ScheduleTime{3, 10, 45} << QTime(0, 30) << ScheduleTime{3, 11, 15};
        QTest::newRow("hour carry") << ScheduleTime{3, 22, 0} << QTime(3, 0) << ScheduleTime{4, 1, 0};
        QTest::newRow("both carry") << ScheduleTime{2, 23, 50} << QTime(0, 15) << ScheduleTime{3, 0, 5};
        QTest::newRow("sunday wraps") << ScheduleTime{7, 23, 0} << QTime(1, 0) << ScheduleTime{1, 0, 0};
    }
    void scheduleAdd()
    {
        QFETCH(ScheduleTime, point);
        QFETCH(QTime, time);
        QFETCH(ScheduleTime, expected);
        const ScheduleTime result = schedule_time_add(point, time);
        QCOMPARE(result.weekday, expected.weekday);
        QCOMPARE(result.hour, expected.hour);
        QCOMPARE(result.minute, expected.minute);
    }

    void scheduleTexts_data()
    {
        QTest::addColumn<ScheduleTime>("point");
        QTest::addColumn<QString>("day");
        QTest::addColumn<QString>("text");
        QTest::newRow("monday, no padding") << ScheduleTime{1, 9, 5} << "Monday" << "Monday 9:5";
        QTest::newRow("sunday late") << ScheduleTime{7, 23, 30} << "Sunday" << "Sunday 23:30";
        QTest::newRow("day 0") << ScheduleTime{0, 1, 2} << "" << " 1:2";
        QTest::newRow("day 8") << ScheduleTime{8, 0, 0} << "" << " 0:0";
    }
    void scheduleTexts()
    {
        QFETCH(ScheduleTime, point);
        QFETCH(QString, day);
        QFETCH(QString, text);
        QCOMPARE(weekdayName(point.weekday), day);
        QCOMPARE(formatScheduleTime(point), text);
    }

    void uuidTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("one second after 1970") << uuidAt(10000000) << qint64(1000);
        QTest::newRow("milliseconds truncated") << uuidAt(12345678) << qint64(1234);
        QTest::newRow("whole milliseconds stay whole") << uuidAt(590000) << qint64(59);
        QTest::newRow("before 1970") << uuidAt(-10000000) << qint64(-1000);
        QTest::newRow("2020") << uuidAt(qint64(1577836800) * 10000000 + 5000000) << qint64(1577836800500);
        QTest::newRow("without braces") << uuidAt(10000000).mid(1, 36) << qint64(1000);
    }
    void uuidTimes()
    {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        QCOMPARE(uuid_time_ms(QUuid(text)), ms);
        bool failed = true;
        QCOMPARE(uuid_text_datetime(text, &failed).toMSecsSinceEpoch(), ms);
        QVERIFY(!failed);
        QCOMPARE(uuid_datetime(QUuid(text)).toMSecsSinceEpoch(), ms);
        QCOMPARE(uuid_datetime(QUuid(text)).timeSpec(), Qt::LocalTime);
    }

    void unreadableUuids()
    {
        bool failed = false;
        QCOMPARE(uuid_timestamp(QStringLiteral("not a uuid"), &failed), 0.0);
        QVERIFY(failed);
        QVERIFY(!uuid_text_datetime(QStringLiteral("zz"), &failed).isValid());
        QVERIFY(failed);
        QCOMPARE(uuid_time_ms(QUuid()), qint64(-1));
        // Newer changes compare greater.
        QVERIFY(uuid_time_ms(QUuid(uuidAt(20000000))) > uuid_time_ms(QUuid(uuidAt(10000000))));
        QVERIFY(uuid_time_ms(QUuid(uuidAt(10000000))) > uuid_time_ms(QUuid()));
    }
};

QTEST_GUILESS_MAIN(TestTimeUtils)
#include "tst_timeutils.moc"
