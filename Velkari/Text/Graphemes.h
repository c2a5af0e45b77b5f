#pragma once

#include <QString>

namespace velkari {

// The first `count` user-perceived characters of `text`: a cut inside a surrogate pair or before a combining mark
// would change what is shown.
QString leadingGraphemes(const QString &text, int count);

} // namespace velkari
