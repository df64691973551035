#include "messages/automation/messages_helper.h"

#include "logging/scribe_center.h"
#include "messages/automation/apple_scripts.h"
#include "messages/automation/automation_worker.h"
#include "messages/automation/database_fixers.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QThread>

namespace {

// Standard error or output of osascript: decoded as UTF-8 and trimmed; none when empty or not UTF-8.
std::optional<QString> decodedOutput(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

QString timeoutText(std::chrono::milliseconds timeout) {
    return QStringLiteral("osascript did not finish within %1 s and was stopped")
        .arg(QString::number(double(timeout.count()) / 1000.0));
}

// Writes the script into the private folder, atomically. Empty path and *error on failure.
QString writeScript(const QString& fileName, const QString& text, QString* error) {
    const QString dir = MessagesHelper::scriptDirectory(error);
    if (dir.isEmpty()) return {};
    const QString path = QDir(dir).filePath(fileName);
    if (!platform::files::writeAtomically(path, text.toUtf8(), 0600, error)) return {};
    return path;
}

}  // namespace

MessagesHelper& MessagesHelper::shared() {
    static MessagesHelper helper;
    return helper;
}

MessagesHelper::MessagesHelper() : MessagesHelper(Options{}) {}
MessagesHelper::MessagesHelper(Options options) : m_options(std::move(options)) {}

AutomationWorker& MessagesHelper::worker() const {
    return m_options.worker ? *m_options.worker : AutomationWorker::shared();
}

bool MessagesHelper::uiAutomationEnabled() const {
    platform::UserDefaults& defaults = m_options.defaults ? *m_options.defaults : platform::UserDefaults::standard();
    return defaults.boolValue(QString::fromLatin1(kUiAutomationEnabledKey)).value_or(false);
}

QString MessagesHelper::scriptDirectory(QString* error) {
    return platform::paths::privateTemporaryDirectory(QStringLiteral("automation"), error);
}

QStringList MessagesHelper::cleanRecipients(const QStringList& recipients) {
    QStringList cleaned;
    for (const QString& r : recipients) {
        const QString t = r.trimmed();
        if (!t.isEmpty()) cleaned << t;
    }
    return cleaned;
}

bool MessagesHelper::isGroupSend(const QStringList& cleaned, const std::optional<QString>& chatGuid) {
    return cleaned.size() >= 2 || (chatGuid && !chatGuid->isEmpty());
}

bool MessagesHelper::hasVoiceNote(const QStringList& attachments) {
    for (const QString& path : attachments)
        if (QFileInfo(path).fileName() == QLatin1String(kVoiceNoteFileName)) return true;
    return false;
}

QString MessagesHelper::listNotation(const QStringList& items) {
    QStringList quoted;
    for (QString item : items) {
        item.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        item.replace(QLatin1Char('"'), QLatin1String("\\\""));
        quoted << QLatin1Char('"') + item + QLatin1Char('"');
    }
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}

RouteDecision MessagesHelper::chooseRoute(const std::optional<MessageEffect>& animation, bool hasAttachments,
                                          bool uiAutomationEnabled, bool groupSend,
                                          const std::optional<QString>& chatGuid,
                                          const std::optional<QString>& groupDisplayName) {
    const QString prefix = QStringLiteral("MessagesHelper.send() - ");
    if (!animation) {
        if (!hasAttachments) return {SendRoute::appleScript, prefix + "Plain text send; using AppleScript send"};
        return {SendRoute::appleScript, prefix + "Attachments present; using AppleScript send"};
    }
    if (!uiAutomationEnabled)
        return {SendRoute::appleScript,
                prefix + "Animation requested but UI automation disabled; using AppleScript send"};
    if (hasAttachments)
        return {SendRoute::appleScript, prefix + "Animation requested with attachments; using AppleScript send"};
    const QString raw = message_effect::rawValue(*animation);
    if (groupSend) {
        if (chatGuid && !chatGuid->isEmpty())
            return {SendRoute::userInterfaceThenGroupScript,
                    prefix + "UI automation enabled for GROUP, sending with effect: " + raw + ", chatGuid: " +
                        *chatGuid + ", displayName: " + groupDisplayName.value_or(QStringLiteral("nil"))};
        return {SendRoute::appleScript,
                prefix + "Animation requested for group but no chatGuid; using AppleScript send"};
    }
    return {SendRoute::userInterface, prefix + "UI automation enabled, sending with effect: " + raw};
}

QStringList MessagesHelper::iMessageArguments(const QString& to, const QString& body, const QStringList& attachments) {
    return QStringList{to, body} + attachments;
}

QStringList MessagesHelper::groupArguments(const std::optional<QString>& chatGuid, const QStringList& cleaned,
                                           const QString& body, const QStringList& attachments) {
    // With a chat GUID the group script never enters its participant loop, so it reads the file
    // paths from item 5 on: handles placed there would be taken for files and the real files
    // silently dropped. A send into an existing chat with files therefore passes no handles.
    const bool byGuid = chatGuid && !chatGuid->isEmpty();
    const QStringList handles = byGuid && !attachments.isEmpty() ? QStringList{} : cleaned;
    QStringList args{chatGuid.value_or(QString()), QString::number(handles.size()), QString::number(attachments.size()),
                     body};
    return args + handles + attachments;
}

QString MessagesHelper::carrierServiceType(const QString& service) {
    return service == QLatin1String("RCS") ? QStringLiteral("RCS") : QStringLiteral("SMS");
}

SendOutcome MessagesHelper::outcomeOfSendRun(const platform::ProcessResult& result, std::chrono::milliseconds timeout) {
    if (!result.started) return {false, result.launchError};
    if (result.timedOut) {
        const QString text = timeoutText(timeout);
        logger.error(QStringLiteral("MessagesHelper.send() - ") + text);
        return {false, text};
    }
    std::optional<QString> errorText = decodedOutput(result.standardError);
    if (errorText) logger.warning(QStringLiteral("MessagesHelper.send() - osascript stderr: ") + *errorText);
    if (const std::optional<QString> out = decodedOutput(result.standardOutput))
        logger.info(QStringLiteral("MessagesHelper.send() - osascript stdout: ") + *out);
    if (result.crashed) return {false, errorText ? errorText : QStringLiteral("osascript ended abnormally")};
    // The error text is delivered also when the exit status is 0.
    return {result.exitStatus == 0, errorText};
}

SendOutcome MessagesHelper::outcomeOfCarrierRun(const platform::ProcessResult& result, const QString& serviceType,
                                                std::chrono::milliseconds timeout) {
    if (!result.started) return {false, result.launchError};
    if (result.timedOut) {
        const QString text = timeoutText(timeout);
        logger.error(QStringLiteral("MessagesHelper.sendViaCarrierService(%1) - ").arg(serviceType) + text);
        return {false, text};
    }
    const std::optional<QString> errorText = decodedOutput(result.standardError);
    if (errorText)
        logger.warning(
            QStringLiteral("MessagesHelper.sendViaCarrierService(%1) - osascript stderr: ").arg(serviceType) +
            *errorText);
    if (!result.crashed && result.exitStatus == 0) return {true, std::nullopt};
    return {false, errorText.value_or(QStringLiteral("SMS send failed"))};
}

QCoro::Task<SendOutcome> MessagesHelper::send(MessagesSendRequest request) {
    const QStringList cleaned = cleanRecipients(request.recipients);
    const bool groupSend = isGroupSend(cleaned, request.chatGuid);
    if (!request.recipients.isEmpty()) {
        logger.info(QStringLiteral("MessagesHelper.send() - raw recipients: ") + listNotation(request.recipients));
        logger.info(QStringLiteral("MessagesHelper.send() - cleaned recipients: ") + listNotation(cleaned));
    }
    if (request.chatGuid && !request.chatGuid->isEmpty())
        logger.info(QStringLiteral("MessagesHelper.send() - chatGuid: ") + *request.chatGuid);
    const bool voiceNote = hasVoiceNote(request.attachments);
    if (voiceNote)
        logger.info(QStringLiteral("MessagesHelper.send() - Voice message detected; using AppleScript send"));

    const RouteDecision decision = chooseRoute(request.animation, !request.attachments.isEmpty(), uiAutomationEnabled(),
                                               groupSend, request.chatGuid, request.groupDisplayName);
    logger.info(decision.logLine);

    if (decision.route != SendRoute::appleScript) {
        MessagesUIAutomation::SendRequest ui;
        if (decision.route == SendRoute::userInterface) {
            ui.handle = request.to;
        } else {
            ui.chatGuid = request.chatGuid;
            ui.groupDisplayName = request.groupDisplayName;
        }
        ui.body = request.body;
        ui.effect = request.animation;
        const UiSender sender = m_options.uiSender ? m_options.uiSender : UiSender(&MessagesUIAutomation::sendMessage);
        QCoro::Task<MessagesUIAutomation::SendResult> uiSend = sender(std::move(ui));
        const MessagesUIAutomation::SendResult failure = co_await uiSend;
        if (!failure) co_return SendOutcome{true, std::nullopt};
        const QString description = failure->description();
        if (decision.route == SendRoute::userInterface) {
            logger.warning(QStringLiteral("MessagesHelper.send() - UI automation failed: ") + description);
            co_return SendOutcome{false, description};
        }
        logger.warning(QStringLiteral("MessagesHelper.send() - UI automation (group) failed: ") + description);
    }
    QCoro::Task<SendOutcome> scriptSend = runAppleScriptSend(request, cleaned, groupSend, voiceNote);
    co_return co_await scriptSend;
}

QCoro::Task<SendOutcome> MessagesHelper::runAppleScriptSend(MessagesSendRequest request, QStringList cleaned,
                                                            bool groupSend, bool voiceNote) {
    const QStringList arguments = groupSend
                                      ? groupArguments(request.chatGuid, cleaned, request.body, request.attachments)
                                      : iMessageArguments(request.to, request.body, request.attachments);
    const QString scriptText = groupSend ? apple_scripts::groupScript() : apple_scripts::iMessageScript();
    const AutomationTuning tuning = m_options.tuning;
    const auto pause = m_options.pause ? m_options.pause
                                       : std::function<void(std::chrono::milliseconds)>(
                                             [](std::chrono::milliseconds d) { QThread::msleep(d.count()); });
    const MessagesSendRequest req = request;

    QFuture<SendOutcome> running = worker().run([=]() -> SendOutcome {
        QString error;
        const QString scriptPath = writeScript(QString::fromLatin1(kIMessageScriptFileName), scriptText, &error);
        if (scriptPath.isEmpty()) return {false, error};

        platform::ProcessOptions options;
        options.timeout = tuning.scriptTimeout;
        const platform::ProcessResult result =
            platform::runProcess(tuning.osascriptPath, QStringList{scriptPath} + arguments, options);
        const SendOutcome outcome = outcomeOfSendRun(result, tuning.scriptTimeout);

        if (result.succeeded()) {
            bool paused = false;
            if (voiceNote) {
                pause(tuning.postSendFixPause);
                paused = true;
                if (VoiceMessageDatabaseFixer::markLatestAudioMessage(tuning.fixerBusyTimeout))
                    logger.info(QStringLiteral("MessagesHelper - ✅ Voice message database flag fixed"));
                else logger.warning(QStringLiteral("MessagesHelper - Failed to fix voice message database flag"));
            }
            if (req.animation) {
                if (!paused) pause(tuning.postSendFixPause);
                const QString raw = message_effect::rawValue(*req.animation);
                if (groupSend && !req.chatId) {
                    logger.info(QStringLiteral(
                        "MessagesHelper - Skipping animation database flag for group send (no chat_id available)"));
                } else if (groupSend) {
                    const QString detail = QStringLiteral("(%1, chat_id=%2)").arg(raw).arg(*req.chatId);
                    if (MessageAnimationDatabaseFixer::setEffect(*req.animation, *req.chatId, tuning.fixerBusyTimeout))
                        logger.info(QStringLiteral("MessagesHelper - ✅ Animation database flag set for group send ") +
                                    detail);
                    else
                        logger.warning(
                            QStringLiteral("MessagesHelper - Failed to set animation database flag for group send ") +
                            detail);
                } else {
                    if (MessageAnimationDatabaseFixer::setEffect(*req.animation, req.to, tuning.fixerBusyTimeout))
                        logger.info(QStringLiteral("MessagesHelper - ✅ Animation database flag set (%1)").arg(raw));
                    else
                        logger.warning(
                            QStringLiteral("MessagesHelper - Failed to set animation database flag (%1)").arg(raw));
                }
            }
        }
        QFile::remove(scriptPath);
        return outcome;
    });
    co_return co_await running;
}

QCoro::Task<SendOutcome> MessagesHelper::sendViaCarrierService(QString service, QString to, QString body,
                                                               QStringList attachments) {
    const QString serviceType = carrierServiceType(service);
    const AutomationTuning tuning = m_options.tuning;
    QFuture<SendOutcome> running = worker().run([=]() -> SendOutcome {
        QString error;
        const QString scriptPath =
            writeScript(QString::fromLatin1(kCarrierScriptFileName), apple_scripts::carrierScript(serviceType), &error);
        if (scriptPath.isEmpty()) return {false, error};
        platform::ProcessOptions options;
        options.timeout = tuning.scriptTimeout;
        const platform::ProcessResult result =
            platform::runProcess(tuning.osascriptPath, QStringList{scriptPath, to, body} + attachments, options);
        const SendOutcome outcome = outcomeOfCarrierRun(result, serviceType, tuning.scriptTimeout);
        QFile::remove(scriptPath);
        return outcome;
    });
    co_return co_await running;
}
