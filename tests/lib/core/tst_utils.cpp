#include "constants.h"
#include "count.h"
#include "utils.h"

#include <QLocale>
#include <QThread>
#include <QtTest>

class TestUtils : public QObject
{
    Q_OBJECT

private slots:
    void countArithmetic_data();
    void countArithmetic();
    void countText();
    void metaTypes();
    void randomText();
    void formatDuration_data();
    void formatDuration();
    void formatSize_data();
    void formatSize();
    void formatRate_data();
    void formatRate();
    void sliderRate_data();
    void sliderRate();
    void toHex();
    void clock();
    void environment();
    void memory();
    void controlChars_data();
    void controlChars();
    void emoji_data();
    void emoji();
    void invalidChars_data();
    void invalidChars();
    void escapeUrlChar_data();
    void escapeUrlChar();
    void percentEncode_data();
    void percentEncode();
    void urlWithoutApiKey_data();
    void urlWithoutApiKey();
    void loggableBody_data();
    void loggableBody();
    void loggableUrl();
    void normalization();
    void spaceBeforeSlash();
    void uuidTime();
    void constantTables();
    void ignorePatterns_data();
    void ignorePatterns();
};

void TestUtils::countArithmetic_data()
{
    QTest::addColumn<Count>("a");
    QTest::addColumn<Count>("b");
    QTest::addColumn<Count>("difference");
    QTest::newRow("bytes clamp at zero") << Count(3, 100) << Count(1, 200) << Count(2, 0);
    QTest::newRow("files may go negative") << Count(1, 100) << Count(3, 40) << Count(-2, 60);
    QTest::newRow("equal bytes give zero") << Count(2, 50) << Count(2, 50) << Count(0, 0);
}

void TestUtils::countArithmetic()
{
    QFETCH(Count, a);
    QFETCH(Count, b);
    QFETCH(Count, difference);
    QCOMPARE(a - b, difference);
    QCOMPARE(a + b, Count(a.files + b.files, a.bytes + b.bytes));
    QCOMPARE(Count(), Count(0, 0));
}

void TestUtils::countText()
{
    QCOMPARE(Count(3, 100).toString(), QStringLiteral("3 files 100 Bytes"));
    QCOMPARE(Count(1, 2048).toString(), QStringLiteral("1 files %1 KB").arg(QLocale::system().toString(2.0, 'f', 2)));
}

void TestUtils::metaTypes()
{
    register_core_meta_types();
    for (const char *name : {"Error", "Count", "CountPair"})
        QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);
    const QVariant pair = QVariant::fromValue(CountPair(Count(1, 2), Count(3, 4)));
    QCOMPARE(pair.value<CountPair>().second, Count(3, 4));
}

void TestUtils::randomText()
{
    const QString text = random_string(200);
    QCOMPARE(text.size(), 200);
    for (const QChar c : text)
        QVERIFY2(c.isDigit() || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')),
                 qPrintable(text));
    QVERIFY(random_string(0).isEmpty());
    char buffer[5] = {'x', 'x', 'x', 'x', 'x'};
    random_chars(buffer, 4);
    QCOMPARE(buffer[4], 'x'); // writes exactly n characters
}

void TestUtils::formatDuration_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << " 0 second";
    QTest::newRow("one second") << 1 << " 1 second";
    QTest::newRow("seconds") << 59 << " 59 seconds";
    QTest::newRow("minute and second") << 61 << " 1 min 1 second";
    QTest::newRow("hour") << 3600 << " 1 hour 0 second";
    QTest::newRow("everything plural") << 2 * 86400 + 2 * 3600 + 2 * 60 + 2 << " 2 days 2 hours 2 mins 2 seconds";
    QTest::newRow("one day") << 86400 << " 1 day 0 second";
    QTest::newRow("negative") << -5 << "Any second now";
    QTest::newRow("negative whole minutes") << -120 << " 0 second";
}

void TestUtils::formatDuration()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(format_duration(seconds), text);
}

void TestUtils::formatSize_data()
{
    const QLocale locale = QLocale::system();
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 Bytes";
    QTest::newRow("1023") << qint64(1023) << "1023 Bytes";
    QTest::newRow("1024") << qint64(1024) << locale.toString(1.0, 'f', 2) + " KB";
    QTest::newRow("1.5 MB") << qint64(1572864) << locale.toString(1.5, 'f', 2) + " MB";
    QTest::newRow("2^30") << (qint64(1) << 30) << locale.toString(1.0, 'f', 2) + " GB";
    QTest::newRow("no TB") << (qint64(1) << 41) << locale.toString(2048.0, 'f', 2) + " GB";
}

void TestUtils::formatSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(format_size(bytes), text);
    QCOMPARE(size_unit_name(4), QStringLiteral("TB"));
    QVERIFY(size_unit_name(5).isEmpty());
    QVERIFY(size_unit_name(-1).isEmpty());
}

void TestUtils::formatRate_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<bool>("bits");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero bytes") << qint64(0) << false << " 0 KB/";
    QTest::newRow("negative bits") << qint64(-7) << true << " 0 Kbit/";
    QTest::newRow("under 1 KB") << qint64(1000) << false << "0 KB/";
    QTest::newRow("exactly 1024 KB stays KB") << qint64(1048576) << false << "1024 KB/";
    QTest::newRow("just above goes MB") << qint64(1048576 + 1024) << false << "1.00 MB/";
    QTest::newRow("1.5 MB") << qint64(1572864) << false << "1.50 MB/";
    QTest::newRow("1024 Kbit stays Kbit") << qint64(131072) << true << "1024 Kbit/";
    QTest::newRow("above goes Mbit") << qint64(131072 + 1024) << true << "1.01 Mbit/";
}

void TestUtils::formatRate()
{
    QFETCH(qint64, rate);
    QFETCH(bool, bits);
    QFETCH(QString, text);
    QCOMPARE(format_rate(rate, bits), text);
    QCOMPARE(format_rate_per_second(rate, bits), text + "s");
}

void TestUtils::sliderRate_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<double>("rate");
    QTest::newRow("0") << 0 << 32.0;
    QTest::newRow("1") << 1 << 40.0;
    QTest::newRow("2") << 2 << 48.0;
    QTest::newRow("3") << 3 << 61.44;
    QTest::newRow("50") << 50 << 1024.0;
    QTest::newRow("51") << 51 << 1146.88;
}

void TestUtils::sliderRate()
{
    QFETCH(int, position);
    QFETCH(double, rate);
    QVERIFY2(qAbs(slider_position_to_rate(position) - rate) < 1e-9, qPrintable(QString::number(slider_position_to_rate(position))));
}

void TestUtils::toHex()
{
    QCOMPARE(to_hex(255), QStringLiteral("0x000000ff"));
    QCOMPARE(to_hex(0xDEADBEEF), QStringLiteral("0xdeadbeef"));
}

void TestUtils::clock()
{
    const qint64 ms = current_time_ms();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(qAbs(now - ms) < 1000);
    QVERIFY(qAbs(current_time_s() - now / 1000) <= 1);
    QVERIFY(elapsed_ms(ms) >= 0);
    QVERIFY(elapsed_ms(ms - 5000) >= 5000);

    const QDateTime local = QDateTime::currentDateTime();
    QVERIFY(qAbs(utc_offset_seconds() - local.offsetFromUtc()) <= 1);

    const int day = first_day_of_week();
    QVERIFY(day >= 1 && day <= 7);

    QElapsedTimer timer;
    timer.start();
    sleep_ms(30);
    QVERIFY(timer.elapsed() >= 25);
}

void TestUtils::environment()
{
    qputenv("YELVO_TEST_VALUE", "caf\xe9");
    QCOMPARE(get_env(QStringLiteral("YELVO_TEST_VALUE")), QString::fromLatin1("caf\xe9"));
    qputenv("YELVO_TEST_EMPTY", "");
    QVERIFY(!get_env(QStringLiteral("YELVO_TEST_EMPTY")).isNull());
    QVERIFY(get_env(QStringLiteral("YELVO_TEST_EMPTY")).isEmpty());
    qunsetenv("YELVO_TEST_UNSET");
    QVERIFY(get_env(QStringLiteral("YELVO_TEST_UNSET")).isNull());
}

void TestUtils::memory()
{
    const std::shared_ptr<MemoryInfo> info = MemoryInfo::current();
    QVERIFY(info);
    QVERIFY(info->workingSet > 0);
    QVERIFY(info->peakWorkingSet >= info->workingSet);
}

void TestUtils::controlChars_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index");
    QTest::newRow("plain") << "report.txt" << -1;
    QTest::newRow("line feeds only") << "a\nb\n" << -1;
    QTest::newRow("tab") << "a\tb" << 1;
    QTest::newRow("nul") << QString(QChar(0)) + "x" << 0;
    QTest::newRow("delete") << "ab\x7f" << 2;
    QTest::newRow("line separator") << "ab" + QString(QChar(0x2028)) << 2;
    QTest::newRow("carriage return") << "x\r" << 1;
    QTest::newRow("next line is fine") << "x" + QString(QChar(0x85)) << -1;
}

void TestUtils::controlChars()
{
    QFETCH(QString, text);
    QFETCH(int, index);
    QCOMPARE(index_of_control_char(text), index);
    QCOMPARE(has_control_char(text), index != -1);
}

void TestUtils::emoji_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("emoji");
    QTest::newRow("plain") << "holiday photos" << false;
    QTest::newRow("accents and CJK") << QString::fromUtf8("Ünïcødé 日本") << false;
    QTest::newRow("grinning face") << QString::fromUtf8("smile \xF0\x9F\x98\x80") << true;
    QTest::newRow("above plane range") << QString::fromUcs4(U"x\U0001F9C1") << false;
    QTest::newRow("mahjong start") << QString::fromUcs4(U"\U0001D000") << true;
    QTest::newRow("keycap") << QString::fromUtf8("1\xE2\x83\xA3") << true;
    QTest::newRow("variation selector") << QString(QChar(0xFE0F)) << true;
    QTest::newRow("copyright") << QString(QChar(0xA9)) << true;
    QTest::newRow("star") << QString(QChar(0x2B50)) << true;
    QTest::newRow("just below dingbats") << QString(QChar(0x20FF)) << false;
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D)) << false;
}

void TestUtils::emoji()
{
    QFETCH(QString, text);
    QFETCH(bool, emoji);
    QCOMPARE(has_emoji(text), emoji);
}

void TestUtils::invalidChars_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("first");
    QTest::newRow("clean path") << "a/b/c.txt" << QChar();
    QTest::newRow("colon") << "c:d" << QChar(':');
    QTest::newRow("first of several") << "a|b*c" << QChar('|');
    QTest::newRow("backslash") << "a\\b" << QChar('\\');
    QTest::newRow("quote") << "say \"hi\"" << QChar('"');
}

void TestUtils::invalidChars()
{
    QFETCH(QString, text);
    QFETCH(QChar, first);
    QCOMPARE(find_invalid_char(text), first);
    QCOMPARE(has_invalid_char(text), !first.isNull());
    QVERIFY(!is_invalid_char(QLatin1Char('/')));
    for (const char c : {'\\', '|', '>', '"', '<', '*', '?', ':'})
        QVERIFY(is_invalid_char(QLatin1Char(c)));
}

void TestUtils::escapeUrlChar_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("c");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("result");
    QTest::newRow("plus, every occurrence") << "a+b+c" << QChar('+') << true << "a%2Bb%2Bc";
    QTest::newRow("percent") << "100%" << QChar('%') << true << "100%25";
    QTest::newRow("question mark") << "why?" << QChar('?') << true << "why%3F";
    QTest::newRow("absent") << "abc" << QChar('+') << false << "abc";
    QTest::newRow("no escape for it") << "a&b" << QChar('&') << false << "a&b";
}

void TestUtils::escapeUrlChar()
{
    QFETCH(QString, text);
    QFETCH(QChar, c);
    QFETCH(bool, changed);
    QFETCH(QString, result);
    QCOMPARE(escape_url_char(text, c), changed);
    QCOMPARE(text, result);
    QCOMPARE(url_plus_escapes().size(), 3);
    QCOMPARE(url_plus_escapes().value("%"), QStringLiteral("%25"));
}

void TestUtils::percentEncode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("mixed") << "a b/c:d+e%f?g" << "a%20b/c:d%2Be%25f%3Fg";
    QTest::newRow("unreserved kept") << "A-z_0.9~" << "A-z_0.9~";
    QTest::newRow("utf8") << QString::fromUtf8("ä") << "%C3%A4";
    QTest::newRow("hash and ampersand") << "#&=" << "%23%26%3D";
}

void TestUtils::percentEncode()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(percent_encode(text), encoded);
}

void TestUtils::urlWithoutApiKey_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("text");
    QTest::newRow("both spellings removed")
        << QUrl("https://h.example/yfs/x?APIKEY=s1&a=1&apikey=s2&b=2") << "https://h.example/yfs/x?a=1&b=2";
    QTest::newRow("only key leaves no question mark") << QUrl("https://h.example/p?apikey=s") << "https://h.example/p";
    QTest::newRow("other spelling kept") << QUrl("https://h.example/p?ApiKey=x") << "https://h.example/p?ApiKey=x";
    QTest::newRow("no query") << QUrl("https://h.example/p") << "https://h.example/p";
    QTest::newRow("password dropped") << QUrl("https://u:secret@h.example/p?apikey=s") << "https://u@h.example/p";
}

void TestUtils::urlWithoutApiKey()
{
    QFETCH(QUrl, url);
    QFETCH(QString, text);
    QCOMPARE(url_without_api_key(url), text);
}

void TestUtils::normalization()
{
    const QString composed = QString::fromUtf8("caf\xC3\xA9");
    const QString decomposed = QString::fromUtf8("cafe\xCC\x81");
    QVERIFY(composed != decomposed);
    QVERIFY(same_normalized(composed, decomposed));
    QVERIFY(!same_normalized(composed, QStringLiteral("cafe")));
}

void TestUtils::spaceBeforeSlash()
{
    QString text = QStringLiteral("a  /b\t/c/ d");
    collapse_space_before_slash(text);
    QCOMPARE(text, QStringLiteral("a/b/c/ d"));
}

void TestUtils::uuidTime()
{
    // A version-1 id made at 2009-02-13 23:31:30 UTC (1234567890000 ms).
    const quint64 ticks = 1234567890000ULL * 10000 + 0x01b21dd213814000ULL;
    const QUuid timeBased(static_cast<uint>(ticks & 0xffffffff), static_cast<ushort>((ticks >> 32) & 0xffff),
                          static_cast<ushort>(((ticks >> 48) & 0x0fff) | 0x1000), 0x80, 0, 1, 2, 3, 4, 5, 6);
    QCOMPARE(uuid_time_ms(timeBased), qint64(1234567890000));
    QCOMPARE(uuid_time_ms(QUuid()), qint64(-1));
    QCOMPARE(uuid_time_ms(QUuid::createUuid()), qint64(-1));
}

void TestUtils::constantTables()
{
    QCOMPARE(reserved_device_names.size(), 22);
    QCOMPARE(reserved_device_names.first(), QStringLiteral("con"));
    QCOMPARE(reserved_device_names.last(), QStringLiteral("lpt9"));
    QVERIFY(reserved_device_names.contains("com9"));
    QVERIFY(!reserved_device_names.contains("com10"));
    QVERIFY(!reserved_device_names.contains("con.txt"));
    QVERIFY(!reserved_device_names.contains("COM1"));
    QCOMPARE(invalid_file_name_chars.size(), 8);
    QCOMPARE(ignored_file_names.size(), 7);
    QCOMPARE(url_escapes.value("+"), QStringLiteral("%2B"));
    QVERIFY(connection_probe_request.startsWith("GET /index.html HTTP/1.1\r\nHost: "));
    QVERIFY(connection_probe_request.endsWith("\r\n\r\n"));
    QVERIFY(update_server_url.startsWith("https://"));
    QCOMPARE(breadcrumb_style_active, QStringLiteral("font-weight:bold;padding:0px;"));
}

void TestUtils::ignorePatterns_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ignored");
    QTest::newRow("office lock file") << "~$report.docx" << true;
    QTest::newRow("tmp") << "report.tmp" << true;
    QTest::newRow("partial download") << "movie.mkv.part" << true;
    QTest::newRow("backup tilde extension") << "notes.~1" << true;
    QTest::newRow("thumbs exact") << "thumbs.db" << true;
    QTest::newRow("Thumbs case differs") << "Thumbs.db" << false;
    QTest::newRow("tmp inside name") << "report.tmp.txt" << false;
    QTest::newRow("ordinary") << "report.docx" << false;
    QTest::newRow("DS_Store") << ".DS_Store" << true;
}

void TestUtils::ignorePatterns()
{
    QFETCH(QString, name);
    QFETCH(bool, ignored);
    QCOMPARE(matches_ignored_file_name(name), ignored);
}

void TestUtils::loggableBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("logged");
    QTest::newRow("xml element")
        << QByteArray("<error><cause>locked</cause><authToken>s3cr3t</authToken></error>")
        << "<error><cause>locked</cause><authToken><redacted></authToken></error>";
    QTest::newRow("xml attribute") << QByteArray(R"(<link token="s3cr3t" name="a"/>)")
                                   << R"(<link token="<redacted>" name="a"/>)";
    QTest::newRow("json fields") << QByteArray(R"({"error":"x","refresh_token":"s3cr3t","client_secret":"s3\"cr3t"})")
                                 << R"({"error":"x","refresh_token":"<redacted>","client_secret":"<redacted>"})";
    QTest::newRow("form and query") << QByteArray("see https://h/x?APIKEY=s3cr3t&a=1 code=s3cr3t")
                                    << "see https://h/x?APIKEY=<redacted>&a=1 code=<redacted>";
    QTest::newRow("bearer") << QByteArray("Authorization: Bearer s3cr3t.x-y") << "Authorization: Bearer <redacted>";
    QTest::newRow("nothing secret") << QByteArray("<error><cause>quota</cause></error>")
                                    << "<error><cause>quota</cause></error>";
}

void TestUtils::loggableBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, logged);
    QCOMPARE(loggable_body(body), logged);
    QVERIFY(!loggable_body(body).contains(QLatin1String("s3cr3t")));
}

void TestUtils::loggableUrl()
{
    QCOMPARE(loggable_url(QUrl("https://user:pw@h.test/p?APIKEY=k&x=1")), QStringLiteral("https://h.test/p"));
    QCOMPARE(loggable_url(QUrl("https://h.test/p?access_token=t")), QStringLiteral("https://h.test/p"));
    QCOMPARE(loggable_url(QUrl("https://h.test/p?dl=1")), QStringLiteral("https://h.test/p?dl=1"));
    const QUrl url("https://h.test/p?token=t");
    QCOMPARE(redact_url_in_text("Error transferring " + url.toString() + " - failed", url),
             QStringLiteral("Error transferring https://h.test/p - failed"));
    // Long bodies are cut, with their size.
    const QString cut = loggable_body(QByteArray(5000, 'a'), 100);
    QVERIFY(cut.startsWith(QString(100, QLatin1Char('a'))));
    QVERIFY(cut.endsWith(QLatin1String("(5000 bytes)")));
}

QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
