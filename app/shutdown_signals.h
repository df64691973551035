#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the main thread (through a self-pipe), so the
// application can stop its work and flush its log before it exits.

#include <QObject>
#include <QSocketNotifier>

class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(QObject* parent = nullptr);
    ~ShutdownSignals() override;

signals:
    void shutdownRequested(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
};
