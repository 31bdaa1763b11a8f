// A helper program driven line by line over its standard input and output,
// as the tests drive their stand-ins for a file manager.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace testsupport {

class LineHost
{
public:
    virtual ~LineHost() { kill(); }

    bool start(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        m_lines.clear();
        m_buffer.clear();
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, args);
        return m_process.waitForStarted(10000);
    }
    void send(const QString &line)
    {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(1000);
    }
    // The first line that starts with prefix (taken off the list), or empty
    // when none came within the time or the program ended.
    QString take(const QString &prefix, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (int i = 0; i < m_lines.size(); ++i) {
                if (m_lines.at(i).startsWith(prefix))
                    return m_lines.takeAt(i);
            }
            if (timer.elapsed() > timeoutMs || m_process.state() != QProcess::Running)
                return QString();
            m_process.waitForReadyRead(50);
            m_buffer += m_process.readAllStandardOutput();
            int nl;
            while ((nl = m_buffer.indexOf('\n')) >= 0) {
                m_lines.append(QString::fromUtf8(m_buffer.left(nl)));
                m_buffer.remove(0, nl + 1);
            }
        }
    }
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QProcess &process() { return m_process; }
    // The lines read and not yet taken.
    QStringList &lines() { return m_lines; }

protected:
    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
};

} // namespace testsupport
