#pragma once
// The archived bodies of the extraction benchmarks: 49 message bodies in the typedstream layout
// Messages stores (`message.attributedBody`), in the mix of lengths real conversations have:
// mostly short replies, some sentences, a few paragraphs and one long message; emoji, accents,
// line breaks and links among them.

#include <QByteArray>
#include <QString>

#include <vector>

namespace bench_support {

struct ArchivedBody {
    QString text;     // what the body holds
    QByteArray blob;  // the archive
};

const std::vector<ArchivedBody>& bodyMix();

// Writes each body as NN.body and its text as NN.txt (UTF-8) into `folder`; false on failure.
bool writeBodyMix(const QString& folder);

}  // namespace bench_support
