// Fuzzes the conversation-metadata reader over arbitrary message texts.

#include "messages/monitor/conversation_metadata.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto extracted = conversation_metadata::extractConversationMetadata(text);
    // The visible text is always a part of the input.
    if (extracted.visibleText.size() > text.size()) __builtin_trap();
    conversation_metadata::parseConversationChatId(extracted.metadata);
    conversation_metadata::conversationMetadataRecipients(extracted.metadata);
    conversation_metadata::directChatHandle(text);
    conversation_metadata::makeLegacyMetadataBlock(text);
    return 0;
}
