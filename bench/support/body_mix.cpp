#include "support/body_mix.h"

#include "support/typedstream_builder.h"

#include <QDir>
#include <QFile>

namespace bench_support {
namespace {

QString repeatedTo(const QString& piece, qsizetype length) {
    QString text;
    while (text.size() < length) text += piece;
    text.truncate(length);
    if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
    return text;
}

std::vector<QString> mixTexts() {
    // 24 short (1 to 40 characters), 14 sentences (40 to 160), 8 paragraphs (160 to 700),
    // 2 long (about 1,500 and 2,400) and 1 very long (about 6,000): lengths as messages
    // between a business and its customers run.
    std::vector<QString> texts = {
        QStringLiteral("Ok"),
        QStringLiteral("Yes"),
        QStringLiteral("Thanks!"),
        QStringLiteral("👍"),
        QStringLiteral("On my way! Save 2 seats! 🙏"),
        QStringLiteral("See you at 3"),
        QStringLiteral("Can you call me?"),
        QStringLiteral("Perfect, thank you 😊"),
        QStringLiteral("Is the shop open today?"),
        QStringLiteral("No problem"),
        QStringLiteral("Sounds good!"),
        QStringLiteral("What time works?"),
        QStringLiteral("Merci beaucoup 🙂"),
        QStringLiteral("Running 10 min late, sorry"),
        QStringLiteral("Got it."),
        QStringLiteral("❤️"),
        QStringLiteral("Where do I park?"),
        QStringLiteral("Yes please"),
        QStringLiteral("Do you have it in blue?"),
        QStringLiteral("Call you back in 5"),
        QStringLiteral("Great, see you then 👋"),
        QStringLiteral("Not today, maybe tomorrow"),
        QStringLiteral("Ça marche !"),
        QStringLiteral("How much is the deposit?"),
        QStringLiteral("Hi, I booked a table for four at 7:30 tonight under the name Rivera."),
        QStringLiteral("Could you send me the invoice again? I can't find the first one."),
        QStringLiteral("The delivery came this morning, everything looks great. Thanks for the quick turnaround!"),
        QStringLiteral("Is there any chance to move my appointment from Tuesday to Wednesday afternoon?"),
        QStringLiteral("Here is the link to the form: https://forms.example.com/r/8f3k2 – let me know if it works"),
        QStringLiteral("We're outside, the door seems locked 🚪"),
        QStringLiteral("Bonjour, est-ce que la commande n° 4512 est prête à être retirée ?"),
        QStringLiteral("I paid the remaining balance just now, the reference is TX-99812."),
        QStringLiteral("Do you offer a discount for students? My daughter starts in September."),
        QStringLiteral("Thanks so much for today — the kids loved it 🎉🎉"),
        QStringLiteral("Please cancel the order, I found one closer to home. Sorry for the trouble!"),
        QStringLiteral("Can I bring my dog? He's very calm 🐶"),
        QStringLiteral("The code you sent doesn't work, it says expired."),
        QStringLiteral("Sure, 10am on Friday is fine for me. Should I bring the old parts with me?"),
    };
    const QString paragraph = QStringLiteral(
        "Hi Dana, thanks for getting back to me so quickly. I looked at the quote you sent over and "
        "it mostly works for us: the café on Rue Saint-Denis opens at 8:30, so a 9:00 delivery is "
        "fine, but could we move the second drop to Thursday? Also — small thing — the invoice "
        "lists 12 chairs instead of 14. Let me know if that's a problem 🙂\n\n");
    for (const qsizetype length : {170, 220, 260, 320, 400, 480, 560, 690})
        texts.push_back(repeatedTo(paragraph, length));
    for (const qsizetype length : {1500, 2400}) texts.push_back(repeatedTo(paragraph, length));
    texts.push_back(repeatedTo(paragraph, 6000));
    return texts;
}

}  // namespace

const std::vector<ArchivedBody>& bodyMix() {
    static const std::vector<ArchivedBody> bodies = [] {
        std::vector<ArchivedBody> out;
        for (const QString& text : mixTexts())
            out.push_back({text, testing_support::TypedStreamBuilder::attributedString(text)});
        return out;
    }();
    return bodies;
}

bool writeBodyMix(const QString& folder) {
    if (!QDir().mkpath(folder)) return false;
    int n = 0;
    for (const ArchivedBody& body : bodyMix()) {
        const QString base = folder + QStringLiteral("/%1").arg(n++, 2, 10, QChar('0'));
        QFile blob(base + ".body");
        QFile text(base + ".txt");
        if (!blob.open(QIODevice::WriteOnly) || blob.write(body.blob) != body.blob.size()) return false;
        if (!text.open(QIODevice::WriteOnly) || text.write(body.text.toUtf8()) < 0) return false;
    }
    return true;
}

}  // namespace bench_support
