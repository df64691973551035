#pragma once
// A reader of the boxes an MP4 file holds about its tracks, straight from the file's bytes (no
// media library reads them for the tests): the movie's time scale, and per track its handler,
// its media time scale and duration (mdhd), its edit list (elst) and its sample durations (stts).

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace mp4_boxes {

struct Edit {
    std::uint64_t segmentDuration = 0;  // in the movie's time scale
    std::int64_t mediaTime = 0;         // in the track's time scale; -1: an empty edit
};

struct TimeToSample {
    std::uint32_t count = 0;
    std::uint32_t delta = 0;  // in the track's time scale
};

struct Track {
    QByteArray handler;  // "vide", "soun"
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;  // mdhd, in the track's time scale
    QList<Edit> edits;
    QList<TimeToSample> stts;

    std::uint64_t sampleCount() const {
        std::uint64_t n = 0;
        for (const auto& e : stts) n += e.count;
        return n;
    }
    std::uint64_t sttsTotal() const {
        std::uint64_t n = 0;
        for (const auto& e : stts) n += std::uint64_t(e.count) * e.delta;
        return n;
    }
};

struct Movie {
    std::uint32_t timescale = 0;
    QList<Track> tracks;
    const Track* first(const char* handler) const {
        for (const auto& t : tracks)
            if (t.handler == handler) return &t;
        return nullptr;
    }
};

namespace detail {

inline std::uint64_t be(const QByteArray& d, qsizetype at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | std::uint8_t(d[at + i]);
    return v;
}

// Calls `visit(type, bodyStart, bodyEnd)` for each box in [begin, end); false on a box that
// does not fit.
template <typename Visit>
bool walk(const QByteArray& d, qsizetype begin, qsizetype end, Visit visit) {
    qsizetype p = begin;
    while (p + 8 <= end) {
        std::uint64_t size = be(d, p, 4);
        const QByteArray type = d.mid(p + 4, 4);
        qsizetype header = 8;
        if (size == 1) {
            if (p + 16 > end) return false;
            size = be(d, p + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = std::uint64_t(end - p);
        }
        if (size < std::uint64_t(header) || p + qsizetype(size) > end) return false;
        if (!visit(type, p + header, p + qsizetype(size))) return false;
        p += qsizetype(size);
    }
    return p == end;
}

inline bool readTrack(const QByteArray& d, qsizetype begin, qsizetype end, Track& t) {
    return walk(d, begin, end, [&](const QByteArray& type, qsizetype b, qsizetype e) {
        if (type == "mdia" || type == "minf" || type == "stbl" || type == "edts") return readTrack(d, b, e, t);
        if (e - b < 4) return true;
        const int version = std::uint8_t(d[b]);
        if (type == "mdhd") {
            if (version == 1) {
                t.timescale = std::uint32_t(be(d, b + 20, 4));
                t.duration = be(d, b + 24, 8);
            } else {
                t.timescale = std::uint32_t(be(d, b + 12, 4));
                t.duration = be(d, b + 16, 4);
            }
        } else if (type == "hdlr") {
            t.handler = d.mid(b + 8, 4);
        } else if (type == "elst") {
            const std::uint32_t n = std::uint32_t(be(d, b + 4, 4));
            qsizetype p = b + 8;
            for (std::uint32_t i = 0; i < n; ++i) {
                Edit edit;
                if (version == 1) {
                    edit.segmentDuration = be(d, p, 8);
                    edit.mediaTime = std::int64_t(be(d, p + 8, 8));
                    p += 20;
                } else {
                    edit.segmentDuration = be(d, p, 4);
                    edit.mediaTime = std::int32_t(std::uint32_t(be(d, p + 4, 4)));
                    p += 12;
                }
                if (p > e) return false;
                t.edits.append(edit);
            }
        } else if (type == "stts") {
            const std::uint32_t n = std::uint32_t(be(d, b + 4, 4));
            if (b + 8 + qsizetype(n) * 8 > e) return false;
            for (std::uint32_t i = 0; i < n; ++i)
                t.stts.append({std::uint32_t(be(d, b + 8 + i * 8, 4)), std::uint32_t(be(d, b + 12 + i * 8, 4))});
        }
        return true;
    });
}

}  // namespace detail

inline std::optional<Movie> read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray d = f.readAll();
    Movie movie;
    bool sawMoov = false;
    const bool ok = detail::walk(d, 0, d.size(), [&](const QByteArray& type, qsizetype b, qsizetype e) {
        if (type != "moov") return true;
        sawMoov = true;
        return detail::walk(d, b, e, [&](const QByteArray& t, qsizetype tb, qsizetype te) {
            if (t == "mvhd") {
                const int version = std::uint8_t(d[tb]);
                movie.timescale = std::uint32_t(detail::be(d, tb + (version == 1 ? 20 : 12), 4));
            } else if (t == "trak") {
                Track track;
                if (!detail::readTrack(d, tb, te, track)) return false;
                movie.tracks.append(track);
            }
            return true;
        });
    });
    if (!ok || !sawMoov) return std::nullopt;
    return movie;
}

}  // namespace mp4_boxes
