// OutboundActions: the preparation of a send with attachments (materialise the references, turn
// voice notes into "Audio Message.caf") and the attachment job's wait for it.

#include "attachments/audio_helpers.h"
#include "attachments/conversion_pool.h"
#include "crm/crm_client.h"
#include "crm/outbound/outbound_actions.h"
#include "logging/scribe_center.h"
#include "messages/automation/messages_helper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kLog = QStringLiteral("CRMClient.handleSendMessage() - ");

const QString kReauthorizeMessage = QStringLiteral(
    "Tidewire can't download this attachment from the CRM. Reauthorize the Tidewire app in the CRM so it gets the "
    "files.readonly permission, then send the message again.");
const QString kDownloadFailedMessage =
    QStringLiteral("Tidewire couldn't download this attachment from the CRM. Send the message again.");
const QString kDownloadTimeoutMessage =
    QStringLiteral("Tidewire couldn't download this attachment in time. Send the message again.");

QString describeError(const AudioHelpers::Error& e) {
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(e.domain).arg(e.code).arg(e.localizedDescription);
}

}  // namespace

QCoro::Task<PreparedMessageSend> OutboundActions::prepareMessageSend(std::shared_ptr<OAuthTokenProvider> tokens,
                                                                     AttachmentManagerOptions options,
                                                                     QStringList references, QString body,
                                                                     std::optional<QString> hlMessageId,
                                                                     std::shared_ptr<CancelFlag> cancel) {
    QCoro::Task<AttachmentManager::MaterializeResult> materializing =
        AttachmentManager::materialize(references, tokens.get(), options);
    const AttachmentManager::MaterializeResult materialized = co_await materializing;
    logger.info(kLog + QStringLiteral("resolved attachments: ") + MessagesHelper::listNotation(materialized.paths));
    // Asked to stop: whatever is returned now is dropped by the waiting side.
    if (cancel && cancel->isCancelled())
        co_return PreparedMessageSend::failed(QStringLiteral("ATTACHMENT_DOWNLOAD_FAILED"), kDownloadTimeoutMessage);

    using Kind = AttachmentManager::Failure::Kind;
    std::optional<PreparedMessageSend> refused;
    auto has = [&](Kind kind) {
        for (const auto& f : materialized.failures)
            if (f.kind == kind) return true;
        return false;
    };
    if (has(Kind::secureAttachmentUnauthorized))
        refused =
            PreparedMessageSend::failed(QStringLiteral("ATTACHMENT_REAUTHORIZATION_REQUIRED"), kReauthorizeMessage);
    else if (has(Kind::secureAttachmentFailed))
        refused = PreparedMessageSend::failed(QStringLiteral("ATTACHMENT_DOWNLOAD_FAILED"), kDownloadFailedMessage);
    if (refused) {
        logger.error(kLog + QStringLiteral("secure attachment failed (") +
                     std::get<PreparedMessageSend::Failed>(refused->value).code +
                     QStringLiteral("); failing message hlMessageId=") + hlMessageId.value_or(QStringLiteral("nil")) +
                     QStringLiteral(" instead of sending it without the attachment"));
        co_return *refused;
    }

    QStringList resolved = materialized.paths;
    QStringList voiceNotes;
    for (const QString& path : resolved)
        if (path.contains(QLatin1String("wav"))) voiceNotes << path;
    logger.info(kLog + QStringLiteral("Processing %1 voice message(s)").arg(voiceNotes.size()));

    for (const QString& path : voiceNotes) {
        const QFileInfo info(path);
        logger.info(kLog + QStringLiteral("Voice message attachment found: ") + path);
        logger.info(kLog + QStringLiteral("Original file URL: ") + info.absoluteFilePath());
        logger.info(kLog + QStringLiteral("File extension: ") + info.suffix());
        if (info.exists())
            logger.info(kLog + QStringLiteral("Voice message file exists, size: %1 bytes").arg(info.size()));
        else logger.error(kLog + QStringLiteral("Voice message file does NOT exist!"));

        logger.info(kLog + QStringLiteral("Starting WAV → CAF conversion"));
        const MediaTuning media = options.tuning.media;
        QCoro::Task<AudioHelpers::CAFResult> converting =
            conversion_pool::run([path, media] { return AudioHelpers::wavToCAF(path, media); });
        const AudioHelpers::CAFResult converted = co_await converting;
        if (cancel && cancel->isCancelled())
            co_return PreparedMessageSend::failed(QStringLiteral("ATTACHMENT_DOWNLOAD_FAILED"),
                                                  kDownloadTimeoutMessage);
        if (const auto* error = std::get_if<AudioHelpers::Error>(&converted)) {
            logger.error(kLog + QStringLiteral("WAV → CAF FAILED: ") + error->localizedDescription);
            logger.error(kLog + QStringLiteral("Error details: ") + describeError(*error));
            continue;
        }
        const QString caf = std::get<QString>(converted);
        logger.info(kLog + QStringLiteral("WAV → CAF conversion succeeded: ") + caf);
        const QString destination =
            QDir(QFileInfo(caf).absolutePath()).filePath(QString::fromLatin1(MessagesHelper::kVoiceNoteFileName));
        logger.info(kLog + QStringLiteral("Renaming CAF to voice message format: ") + destination);
        if (destination != caf) {
            QFile::remove(destination);  // a failure to remove shows in the move
            QFile file(caf);
            if (!file.rename(destination)) {
                logger.error(kLog + QStringLiteral("Failed to rename CAF: ") + file.errorString());
                continue;
            }
        }
        logger.info(kLog + QStringLiteral("Successfully renamed to Audio Message.caf"));
        const qsizetype index = resolved.indexOf(path);
        if (index < 0) {
            logger.warning(kLog + QStringLiteral("Could not find voice message in resolvedAttachments array"));
            continue;
        }
        logger.info(kLog + QStringLiteral("Replacing attachment at index %1: ").arg(index) + path +
                    QStringLiteral(" → ") + destination);
        resolved[index] = destination;
    }
    logger.info(kLog + QStringLiteral("Final resolved attachments after voice message processing: ") +
                MessagesHelper::listNotation(resolved));

    if (!voiceNotes.isEmpty()) {
        logger.info(kLog + QStringLiteral("Voice message detected, sending with empty text body"));
        body.clear();
    }
    co_return PreparedMessageSend::ready(resolved, body);
}

QCoro::Task<void> OutboundActions::runAttachmentJob(QPointer<CRMClient> client,
                                                    std::shared_ptr<AutomationJobContext> job, OutboundMessageJob send,
                                                    std::shared_ptr<PreparationJob<PreparedMessageSend>> preparation) {
    if (!client) co_return;
    const std::chrono::milliseconds deadline = client->tuning().outbound.preprocessingDeadline;
    QCoro::Task<std::optional<PreparedMessageSend>> waiting = awaitPreprocessing(preparation, deadline);
    const std::optional<PreparedMessageSend> prepared = co_await waiting;
    // The preparation's result is no longer needed by anyone but this job.
    preparation.reset();
    if (!client || job->abandoned()) co_return;

    PreparedMessageSend::Failed failure{QStringLiteral("ATTACHMENT_DOWNLOAD_FAILED"), kDownloadTimeoutMessage};
    if (prepared && prepared->isReady()) {
        const auto& ready = std::get<PreparedMessageSend::Ready>(prepared->value);
        send.attachments = ready.attachments;
        send.body = ready.body;
        if (send.toShortCode) {
            QCoro::Task<void> shortCode = runShortCodeJob(client, job, send);
            co_await shortCode;
        } else {
            QCoro::Task<void> sending = sendStep(client, job, send);
            co_await sending;
        }
        co_return;
    }
    if (prepared) failure = std::get<PreparedMessageSend::Failed>(prepared->value);
    if (failure.code == QLatin1String("ATTACHMENT_DOWNLOAD_FAILED"))
        logger.error(kLog +
                     QStringLiteral("attachment preprocessing failed or timed out; failing message hlMessageId=") +
                     send.hlMessageId.value_or(QStringLiteral("nil")));
    if (!send.hlMessageId) co_return;
    client->outbound().reportStatus(job, *send.hlMessageId, QStringLiteral("failed"),
                                    errorObject(failure.code, failure.message));
}
