#include "app/support_report.h"

#include "logging/constants/app_helpers.h"
#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "messages/monitor/conversation_store.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>
#include <QXmlStreamWriter>

#include <sys/stat.h>

namespace support_report {

namespace {

const QString kRedacted = QStringLiteral("<redacted>");

QString fileURL(const QString& path) { return QUrl::fromLocalFile(path).toString(); }

void writeValue(QXmlStreamWriter& xml, const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        xml.writeStartElement(QStringLiteral("dict"));
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            xml.writeTextElement(QStringLiteral("key"), it.key());
            writeValue(xml, it.value());
        }
        xml.writeEndElement();
        break;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        xml.writeStartElement(QStringLiteral("array"));
        for (const QVariant& v : value.toList()) writeValue(xml, v);
        xml.writeEndElement();
        break;
    }
    case QMetaType::Bool:
        xml.writeEmptyElement(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        xml.writeTextElement(QStringLiteral("integer"), QString::number(value.toLongLong()));
        break;
    case QMetaType::Double:
        xml.writeTextElement(QStringLiteral("real"), QString::number(value.toDouble(), 'g', 17));
        break;
    case QMetaType::QByteArray:
        xml.writeTextElement(QStringLiteral("data"), QString::fromLatin1(value.toByteArray().toBase64()));
        break;
    case QMetaType::QDateTime:
        xml.writeTextElement(QStringLiteral("date"), value.toDateTime().toUTC().toString(Qt::ISODate));
        break;
    default: xml.writeTextElement(QStringLiteral("string"), value.toString()); break;
    }
}

QVariant redacted(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            out.insert(it.key(), isTokenLikeKey(it.key()) ? QVariant(kRedacted) : redacted(it.value()));
        return out;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant& v : value.toList()) out << redacted(v);
        return out;
    }
    return value;
}

// Copies `source` to `target` as a new private file (0600), replacing an older one.
bool copyPrivately(const QString& source, const QString& target, QString* error) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = in.errorString();
        return false;
    }
    return platform::files::writeAtomically(target, in.readAll(), 0600, error);
}

void copyIntoReportFolder(const std::optional<QString>& source, const QString& folder) {
    if (!source || !QFileInfo::exists(*source)) return;
    const QString name = QFileInfo(*source).fileName();
    QString error;
    if (copyPrivately(*source, folder + "/" + name, &error)) {
        logger.info("CreateReportView.createReport() - copied " + name + " to folder");
    } else {
        logger.error("CreateReportView.createReport() - failed copying " + name + ": " + error);
    }
}

}  // namespace

std::optional<QString> gatherLogsData(ScribeCenter& center) {
    logger.info(QStringLiteral("CreateReportView.gatherLogsData() - gathering report data"));
    const std::optional<QString> archive = center.makeArchive();
    if (!archive) {
        logger.error(QStringLiteral("CreateReportView.gatherLogsData() - failed to get zip file from LogManager"));
        return std::nullopt;
    }
    logger.info("CreateReportView.gatherLogsData() -logsZipURL: " + fileURL(*archive));
    return archive;
}

bool isTokenLikeKey(const QString& key) {
    const QString k = key.toLower();
    static const char* const parts[] = {"token", "secret", "password", "apikey", "api_key", "authorization"};
    for (const char* part : parts)
        if (k.contains(QLatin1String(part))) return true;
    return false;
}

QVariantMap backupDictionary(const QVariantMap& settings) {
    QVariantMap out;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        if (it.key() == ConversationStore::storageKey) continue;
        out.insert(it.key(), isTokenLikeKey(it.key()) ? QVariant(kRedacted) : redacted(it.value()));
    }
    return out;
}

QByteArray xmlPropertyList(const QVariant& root) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(-1);
    xml.writeStartDocument();
    xml.writeDTD(
        QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    xml.writeStartElement(QStringLiteral("plist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    writeValue(xml, root);
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

QVariantMap readDefaultsFile(const QString& path) {
    QVariantMap values;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return values;
    const QJsonObject object = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QVariant v = platform::decodeDefaultsValue(it.value());
        if (v.isValid()) values.insert(it.key(), v);
    }
    return values;
}

std::optional<QString> gatherConfigData(const QVariantMap& settings, const QString& base) {
    if (!QFileInfo(base).isDir()) return std::nullopt;
    QString appName = Constants::appName();
    appName.remove(QRegularExpression(QStringLiteral("\\s")));
    const QString folder = base + "/" + appName + "_configs";
    const QString plist = folder + "/UserDefaultsBackup.plist";
    const QString zip = base + "/UserDefaultsBackup.zip";
    auto fail = [](const QString& error) -> std::optional<QString> {
        logger.error("CreateReportView.gatherConfigData() - Error creating or zipping config data: " + error);
        return std::nullopt;
    };
    QString error;
    if (!QFileInfo::exists(folder)) {
        if (!platform::files::ensurePrivateDirectory(folder, &error)) return fail(error);
        logger.info("CreateReportView.gatherConfigData() - Created config folder at: " + fileURL(folder));
    } else if (!platform::files::ensurePrivateDirectory(folder, &error)) {
        return fail(error);
    }
    if (!platform::files::writeAtomically(plist, xmlPropertyList(backupDictionary(settings)), 0600, &error))
        return fail(error);
    logger.info("CreateReportView.gatherConfigData() - UserDefaults data saved to: " + fileURL(plist));
    if (QFileInfo::exists(zip) && !QFile::remove(zip)) return fail(QStringLiteral("Cannot remove %1").arg(zip));
    if (const std::optional<AppError> zipError = AppHelpers::zipFiles(folder, zip))
        return fail(zipError->localizedDescription);
    ::chmod(QFile::encodeName(zip).constData(), 0600);
    logger.info("CreateReportView.gatherConfigData() - Config folder zipped at: " + fileURL(zip));
    return zip;
}

QString reportFolderName(const QDateTime& when, const QLocale& locale) {
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // The medium style: the long one without the time zone.
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    if (!timeFormat.contains('s')) timeFormat = locale.timeFormat(QLocale::ShortFormat);
    QString stamp =
        locale.toString(when.date(), QLocale::ShortFormat) + " " + locale.toString(when.time(), timeFormat.trimmed());
    stamp.remove('/');
    stamp.remove(':');
    stamp.remove(QChar(' '));
    return "Report_" + stamp;
}

QString summaryText(const QString& message, const QString& contact) {
    QString text;
    text += "==== User Message ====\n" + message + "\n\n";
    text += "==== Contact Info ====\n" + contact + "\n\n";
    text += "==== Diagnostic Info ====\n";
    const std::pair<QString, QString> entries[] = {
        {QStringLiteral("App"), Constants::versionString()},
        {QStringLiteral("Device ID"), Constants::serialNumberHash()},
        {QStringLiteral("OS"), Constants::osVersion()},
        {QStringLiteral("Region"), QLocale::system().name()},
        {QStringLiteral("Contact"), contact},
        {QStringLiteral("Message"), message},
    };
    for (const auto& [key, value] : entries) text += key + ": " + value + "\n";
    return text;
}

std::optional<QString> createReport(const ReportInput& input) {
    logger.info(QStringLiteral("CreateReportView.createReport() - assembling dated report folder"));
    const QString folder = input.base + "/" + reportFolderName(input.when, QLocale::system());
    QString error;
    if (!platform::files::ensurePrivateDirectory(folder, &error)) {
        logger.error("CreateReportView.createReport() - failed to create folder: " + error);
        return std::nullopt;
    }
    logger.info("CreateReportView.createReport() - created folder " + folder);
    if (platform::files::writeAtomically(folder + "/SupportReport.txt",
                                         summaryText(input.message, input.contact).toUtf8(), 0600, &error)) {
        logger.info(QStringLiteral("CreateReportView.createReport() - wrote summary file"));
    } else {
        logger.error("CreateReportView.createReport() - failed writing summary: " + error);
    }
    copyIntoReportFolder(input.logsZip, folder);
    copyIntoReportFolder(input.configZip, folder);
    return folder;
}

}  // namespace support_report
