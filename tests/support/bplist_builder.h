#pragma once
// Writes binary property lists object by object, for tests of the readers (keyed archives of
// attributed strings among them). Objects are added first and referenced by index.

#include <QByteArray>
#include <QList>
#include <QString>

namespace testing_support {

class BplistBuilder {
public:
    int integer(qint64 value);
    int ascii(const QString& text);  // 0x5n, Latin-1 bytes
    int utf16(const QString& text);  // 0x6n, big-endian units
    int boolean(bool value);
    int data(const QByteArray& bytes);
    int uid(quint64 index);
    int array(const QList<int>& refs);
    int dict(const QList<std::pair<int, int>>& keyValueRefs);
    // Adds pre-encoded bytes as an object (for malformed cases).
    int raw(const QByteArray& encoded);

    // The whole file with `top` as the root object.
    QByteArray finish(int top) const;

    // A keyed archive whose root is an attributed string of `className` holding `text`
    // (as a plain string object, or inside an NSMutableString dictionary when `mutableString`).
    static QByteArray attributedStringArchive(const QString& text, const QString& className = "NSAttributedString",
                                              bool mutableString = false);

private:
    static QByteArray withCount(unsigned char high, quint64 n);
    int add(const QByteArray& encoded);
    QList<QByteArray> m_objects;
};

}  // namespace testing_support
