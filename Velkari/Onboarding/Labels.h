#pragma once

#include "Theme.h"

#include <QFont>
#include <QLabel>

namespace velkari {

// A label in one of the named text styles and colours, its text shown as plain text: values from other people
// (names, paths) must never be read as markup.
QLabel *makeLabel(const QString &text, TextStyle style, SemanticColor color = SemanticColor::primary,
                  QFont::Weight weight = QFont::Normal, QWidget *parent = nullptr);
// Sets a label's text colour to one of the named colours of its palette.
void setLabelColor(QLabel *label, SemanticColor color);
// An icon of the symbol table drawn into a label, `size` pixels square, in one of the named colours. Every symbol
// of the first-run steps stands beside words that say what it shows: it is decoration, with no name to read out.
QLabel *makeSymbol(const QString &symbol, int size, SemanticColor color, QWidget *parent = nullptr);

} // namespace velkari
