#pragma once

#include <QHash>
#include <QString>

// The user's usual personal folders by display name ("My Documents", "My
// Pictures", "Desktop", translated): their XDG folders, looked up as the
// unattended set-up does. Always three entries; a folder that is not set or
// does not exist has an empty path.
QHash<QString, QString> known_folders();
