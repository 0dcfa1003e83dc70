/*
 * Takes typed text out of line edits and into char buffers, overwriting the copies with
 * OPENSSL_cleanse, which, unlike a plain memset, the compiler may not drop as a dead store.
 */
#include "ui/secret_text.h"

#include <QByteArray>
#include <QLineEdit>
#include <openssl/crypto.h>

#include <cstring>

QString take_text(QLineEdit* edit) {
    QString text = edit->text();
    edit->setText(QString());
    return text;
}

void wipe(QString& text) {
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

void clear_secret_edit(QLineEdit* edit) {
    QString text = take_text(edit);
    wipe(text);
}

void copy_secret(const QString& text, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    QByteArray bytes = text.toUtf8();
    size_t n = static_cast<size_t>(bytes.size());
    // With size 4, "abé" has 4 bytes: n becomes 3, lands on the second byte of é, and steps back
    // to keep "ab".
    if (n > size - 1) {
        n = size - 1;
        // Back off continuation bytes so no character is cut in half.
        while (n > 0 && (static_cast<unsigned char>(bytes[static_cast<qsizetype>(n)]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(buffer, bytes.constData(), n);
    buffer[n] = '\0';
    OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
}
