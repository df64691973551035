// afconvert: the audio file converter the voice-note sender runs. Supports what the system asks of
// it: afconvert -f caff -d opus[@rate] -c channels [-b bitrate] source target
// (an Opus stream in a CAF file, constant bit rate). Errors go to standard error; exit status 1.

#include "platform/media/audio_pipeline.h"
#include "platform/media/media_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "Error: %s\n", message.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QString fileFormat, dataFormat;
    int channels = 0;
    long long bitRate = 32000;
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == "-f") fileFormat = value();
        else if (a == "-d") dataFormat = value();
        else if (a == "-c") channels = value().toInt();
        else if (a == "-b") bitRate = value().toLongLong();
        else if (a.startsWith('-')) return fail("unsupported option " + a);
        else files << a;
    }
    if (files.size() != 2)
        return fail(QStringLiteral("usage: afconvert -f caff -d opus[@rate] -c channels source target"));
    if (fileFormat != "caff") return fail("unsupported file format " + fileFormat);
    const QStringList codec = dataFormat.split('@');
    if (codec.value(0) != "opus") return fail("unsupported data format " + dataFormat);
    const int rate = codec.size() > 1 ? codec[1].toInt() : 48000;
    if (rate <= 0 || channels < 0 || bitRate <= 0) return fail(QStringLiteral("invalid format values"));

    // The caller bounds our run time; this is only a backstop.
    const media::Deadline deadline(std::chrono::hours(1));
    audio_pipeline::Converter converter(deadline);
    QString error;
    if (!converter.openSource(files[0], &error)) return fail("cannot read " + files[0] + ": " + error);
    if (!converter.openDecoder(&error)) return fail("cannot decode " + files[0] + ": " + error);
    audio_pipeline::EncoderSettings settings;
    settings.codecName = "libopus";
    settings.sampleRate = rate;
    settings.channels = channels;
    settings.bitRate = bitRate;
    settings.options = {{"vbr", "off"}, {"application", "voip"}};
    if (!converter.openEncoder(settings, &error)) return fail("cannot set up the Opus encoder: " + error);
    if (!converter.openOutput(files[1], "caf", &error) || !converter.writeHeader(&error)) {
        converter.closeOutput();
        QFile::remove(files[1]);
        return fail("cannot write " + files[1] + ": " + error);
    }
    if (!converter.run()) {
        const QString why = converter.readerStatus() == 3 ? converter.readerError() : converter.writerError();
        converter.closeOutput();
        QFile::remove(files[1]);
        return fail("conversion failed: " + why);
    }
    converter.closeOutput();
    return 0;
}
