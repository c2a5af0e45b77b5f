#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace velkari {

// Keeps the authentication client's long-lived client token. The system secret store (QtKeychain) comes
// first; where it is unavailable (no Secret Service on the session bus, as on headless machines) the token
// lives in a file readable by the user alone (mode 0600) in the application's data folder. Never QSettings.
class ClientTokenStore
{
public:
    // `service` names the secret store entry; `fallbackDirectory` holds the fallback file.
    ClientTokenStore(QString service, QString fallbackDirectory);

    QCoro::Task<std::optional<QString>> read();
    // Returns false when the token could be kept neither in the secret store nor in the file.
    QCoro::Task<bool> write(QString token);
    QCoro::Task<> clear();

    // Skips the secret store, for tests and machines known to have none.
    void setSecretStoreEnabled(bool enabled) { m_secretStoreEnabled = enabled; }
    QString fallbackFilePath() const;

private:
    std::optional<QString> readFile() const;
    bool writeFile(const QString &token) const;
    void removeFile() const;

    QString m_service;
    QString m_directory;
    bool m_secretStoreEnabled = true;
};

} // namespace velkari
