// Fuzzes the property-list reader (binary and XML) and the keyed-archive decoding on top of it.

#include "platform/property_list.h"

#include <cstddef>
#include <cstdint>

namespace {

// Walks the whole value tree, as callers do.
void visit(const QVariant& v) {
    platform::plist::isUid(v);
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it) visit(it.value());
    } else if (v.typeId() == QMetaType::QVariantList) {
        for (const QVariant& item : v.toList()) visit(item);
    } else {
        (void)v.toString();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto value = platform::plist::parse(bytes)) visit(*value);
    platform::plist::keyedArchiveAttributedString(bytes);
    return 0;
}
