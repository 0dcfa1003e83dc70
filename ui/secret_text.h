// Typed secrets leave an edit by one path that wipes every copy we hold: the edit is
// emptied first (which also drops its undo history), so the text taken is the only
// reference to the edit's old buffer and wiping it wipes that buffer.
#pragma once

#include <QString>
#include <cstddef>

class QLineEdit;

QString take_text(QLineEdit* edit);
void wipe(QString& text);
// Empties an edit and wipes what it held.
void clear_secret_edit(QLineEdit* edit);
// UTF-8 of the text into a buffer: at most size - 1 bytes, cut at a character boundary,
// and a zero. The bytes converted on the way are wiped.
void copy_secret(const QString& text, char* buffer, size_t size);
