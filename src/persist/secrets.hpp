// Secrets kept in the registry.
//
// At every start `getcreds` reads the certificate, cloud, MySQL, mail and
// ServiceNow settings. Each protected key that has a value is handed to the
// registry (operation 30), which keeps it and answers the value in force; the
// value in force becomes the settings variable (and the mail senders' copy),
// and the key's line in tarvo.env is masked with twenty asterisks. From then
// on the file holds masks, which the registry resolves; an operator's new
// clear value replaces the stored one at the next start and is masked again.
//
// Afterwards tarvo.env.bak is rewritten from the masked file, so no clear
// secret stays on disk beside the store (a restore still works: the masks
// resolve from the store), and tarvo.db, admin.tok, user.tok and the backup
// are made owner-only (0600), also when they existed before.
//
// When the store cannot be used, a clear value stays in the file unmasked and
// is used for this run (an ERROR line says so); a mask that cannot be
// resolved leaves the variable empty. tarvo.env is rewritten through a
// temporary file and a rename, so it is never half-written; where the rename
// cannot be done (a file mounted on its own, a read-only folder) it is
// rewritten in place. When any value could not be masked, tarvo.env.bak is
// not rewritten from the file and an ERROR line says so.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarvo::persist {

// The protected keys, in the order getcreds treats them.
inline constexpr std::array<std::string_view, 10> kProtectedKeys = {
    "SSL_CLIENT_CERT_FILE", "SSL_CLIENT_KEY_FILE", "SSL_SERVER_CERT_FILE", "CLOUD_USERNAME",
    "CLOUD_PASSWORD",       "MYSQLPASS",           "SMTP_USERNAME",        "SMTP_PASSWORD",
    "SERVICE_USERNAME",     "SERVICE_PASSWORD"};

// Start-up step: reads the settings, moves the secrets, masks the file.
void getcreds();

// Operation 30 for a key and the value read from the settings: the value in
// force ("" when the store gave no answer).
std::string checkdbsecret(const std::string& key, const std::string& value);

// Masks the key's value in tarvo.env (a line "key=value", possibly after
// "export " and blanks, followed by the line end, blanks or a comment).
void dohideescape(const std::string& key, const std::string& value);

// Rewrites tarvo.env.bak from tarvo.env (owner-only) and makes the files that
// hold secrets owner-only.
void secure_secret_files();

}  // namespace tarvo::persist
