#pragma once
// A streaming audio converter on FFmpeg's libraries: demux and decode the first audio stream,
// resample and remix through a filter graph, encode and mux, one frame at a time (a long file is
// never held in memory). The reader and writer report their state as the platform numbers it
// (0 unknown, 1 running, 2 completed, 3 failed, 4 cancelled). Used by AudioHelpers and by the
// bundled Opus converter tool.

#include "platform/media/deadline.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <memory>

namespace audio_pipeline {

struct EncoderSettings {
    QByteArray codecName;  // FFmpeg encoder name ("aac", "libopus", "pcm_f32le")
    int sampleRate = 0;    // 0: the source's
    int channels = 0;      // 0: the source's
    std::int64_t bitRate = 0;
    QList<QPair<QByteArray, QByteArray>> options;  // encoder private options
};

class Converter {
public:
    explicit Converter(const media::Deadline& deadline);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Opens the container (false: not readable media) and finds its first audio stream.
    bool openSource(const QString& path, QString* error);
    bool hasAudioStream() const;
    // Opens the decoder of that stream; the source format is known afterwards.
    bool openDecoder(QString* error);
    int sourceSampleRate() const;
    int sourceChannels() const;
    // The encoder that keeps the decoder's own sample format in PCM ("pcm_f32le" for float...).
    QByteArray pcmEncoderForDecodedFormat() const;

    bool openEncoder(const EncoderSettings& settings, QString* error);
    // Opens the output file (which exists already, created exclusively by the caller).
    bool openOutput(const QString& path, const char* muxer, QString* error);
    bool writeHeader(QString* error);
    // Moves every frame through; false when the reader or the writer failed.
    bool run();

    int readerStatus() const;
    int writerStatus() const;
    QString readerError() const;
    QString writerError() const;
    std::int64_t framesRead() const;
    std::int64_t framesWritten() const;

    // Stops and closes the output (a later run is not possible).
    void closeOutput();

private:
    struct Impl;
    Impl* m = nullptr;  // made and ended by the media module
};

}  // namespace audio_pipeline
