// tidewire-e2e-world: the outside world of an end-to-end run on this machine.
//
//   backend [--port N] [--frames FILE] [--send FILE] [--seconds S]
//       A relay backend on 127.0.0.1 (port 0: any free one; the first line printed is
//       "listening ws://127.0.0.1:<port>/ws"). Prints and records (one JSON a line) every frame it
//       receives, answers "register" with "registration_success" and then sends the frames of
//       FILE (one JSON object a line).
//   make-chat-db --db PATH
//       Creates an empty chat.db with Messages' schema.
//   insert-incoming --db PATH --from HANDLE --text TEXT
//       Writes an incoming message into chat.db as Messages does when one arrives.
//   show-rows --db PATH
//       Prints the message rows of chat.db: ROWID, direction, handle, text, sent/delivered/error.

#include "support/chat_db_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sqlite3.h>

#include <cstdio>

namespace {

QString option(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

void out(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int runBackend(const QStringList& args) {
    auto* server = new QWebSocketServer(QStringLiteral("tidewire-e2e-backend"), QWebSocketServer::NonSecureMode);
    server->setSupportedSubprotocols({QStringLiteral("tidewire-client")});
    if (!server->listen(QHostAddress::LocalHost, quint16(option(args, "--port", "0").toUInt()))) {
        out("cannot listen: " + server->errorString());
        return 1;
    }
    out(QStringLiteral("listening ws://127.0.0.1:%1/ws").arg(server->serverPort()));
    const QString framesPath = option(args, "--frames");
    QList<QByteArray> toSend;
    if (const QString sendPath = option(args, "--send"); !sendPath.isEmpty()) {
        QFile f(sendPath);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.trimmed().isEmpty()) toSend << line.trimmed();
    }
    QObject::connect(server, &QWebSocketServer::newConnection, [server, framesPath, toSend] {
        while (QWebSocket* ws = server->nextPendingConnection()) {
            out("backend: the application connected");
            QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [ws, framesPath, toSend](const QString& text) {
                out("backend received: " + text);
                if (!framesPath.isEmpty()) {
                    QFile f(framesPath);
                    if (f.open(QIODevice::Append)) f.write(text.toUtf8().replace('\n', ' ') + '\n');
                }
                const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                if (frame.value("type").toString() != QLatin1String("register")) return;
                ws->sendTextMessage(QStringLiteral("{\"type\":\"registration_success\"}"));
                QTimer::singleShot(500, ws, [ws, toSend] {
                    for (const QByteArray& f : toSend) {
                        out("backend sent: " + QString::fromUtf8(f));
                        ws->sendTextMessage(QString::fromUtf8(f));
                    }
                });
            });
            QObject::connect(ws, &QWebSocket::disconnected, ws, [ws] {
                out("backend: the application disconnected");
                ws->deleteLater();
            });
        }
    });
    const int seconds = option(args, "--seconds", "0").toInt();
    if (seconds > 0) QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

std::int64_t scalar(sqlite3* db, const QString& sql, const QStringList& binds) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = 0;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) return 0;
    for (int i = 0; i < binds.size(); ++i) {
        const QByteArray b = binds[i].toUtf8();
        sqlite3_bind_text(stmt, i + 1, b.constData(), int(b.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

int insertIncoming(const QStringList& args) {
    const QString db = option(args, "--db");
    const QString from = option(args, "--from");
    const QString text = option(args, "--text");
    if (db.isEmpty() || from.isEmpty()) return 2;
    testing_support::ChatDbFixture fixture(db, testing_support::ChatDbFixture::OpenExisting{});
    std::int64_t handle =
        scalar(fixture.db(), "SELECT ROWID FROM handle WHERE id = ? AND service = 'iMessage'", {from});
    if (handle == 0) handle = fixture.addHandle(from);
    std::int64_t chat = scalar(fixture.db(), "SELECT ROWID FROM chat WHERE chat_identifier = ? AND style = 45", {from});
    if (chat == 0) chat = fixture.addChat(from, 45, {handle});
    testing_support::ChatDbFixture::Message m;
    m.text = text;
    m.handleId = handle;
    m.isFromMe = false;
    const std::int64_t row = fixture.addMessage(m, chat);
    out(QStringLiteral("Messages received a message from %1 (chat.db ROWID %2): %3").arg(from).arg(row).arg(text));
    return 0;
}

int showRows(const QStringList& args) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(option(args, "--db")).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return 1;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.ROWID, m.is_from_me, IFNULL(h.id, ''), IFNULL(m.text, ''), m.is_sent, m.is_delivered, "
                       "m.error FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id ORDER BY m.ROWID",
                       -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        out(QStringLiteral("  ROWID %1  %2 %3  \"%4\"  sent=%5 delivered=%6 error=%7")
                .arg(sqlite3_column_int64(stmt, 0))
                .arg(sqlite3_column_int(stmt, 1) ? "to  " : "from")
                .arg(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))))
                .arg(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3))))
                .arg(sqlite3_column_int(stmt, 4))
                .arg(sqlite3_column_int(stmt, 5))
                .arg(sqlite3_column_int(stmt, 6)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == "backend") return runBackend(args);
    if (command == "make-chat-db") {
        const QString db = option(args, "--db");
        if (db.isEmpty()) return 2;
        testing_support::ChatDbFixture fixture(db);
        return 0;
    }
    if (command == "insert-incoming") return insertIncoming(args);
    if (command == "show-rows") return showRows(args);
    std::fprintf(stderr, "usage: tidewire-e2e-world backend|make-chat-db|insert-incoming|show-rows ...\n");
    return 2;
}
