// Fuzzes the text extraction ladder over arbitrary attributedBody blobs.

#include "messages/monitor/attributed_body_text.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray blob = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    if (auto s = attributed_body::typedStreamString(blob)) {
        // A deterministic read never yields more characters than the blob has bytes.
        if (s->size() > blob.size()) __builtin_trap();
    }
    attributed_body::extractTextFromAttributedBody(blob);
    attributed_body::messageBodyText(std::nullopt, blob);
    attributed_body::decodeUtf8Prefix(blob.constData(), blob.size());
    return 0;
}
