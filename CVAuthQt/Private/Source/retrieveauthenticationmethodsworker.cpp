/*
 * Fetches the server's sign-in methods in a thread of its own and reports either the list or a
 * failure by signal. Each method arrives as a nested dictionary and leaves as a flat map of texts.
 */
#include "retrieveauthenticationmethodsworker.h"

#include <QDebug>

#include <exception>
#include <sstream>

#include "aa_tproxy.h"
#include "qz_eexception.h"
#include "qz_tdict.h"
#include "qz_titerator.h"

namespace CVAuthQt {

namespace {

QString TextOf(QZ_TString const& text) {
    return QString::fromUtf8(text.c_str());
}

// Copies text values and, with descend set, those of directly nested dictionaries into the same
// map. Other values are skipped, and a repeated key keeps the text inserted last. For example,
// {"type": "a", "x": {"name": "b"}} gives "type" and "name" but no "x".
void AddTexts(QZ_TDict const& dict, QMap<QString, QString>& map, bool descend) {
    for (QZ_TConstIterator it(dict); !it.IsDone(); it.Next()) {
        QZ_TAny const& value = it.Value();
        QString const key = TextOf(QZ_DynamicCastTo<QZ_TString>(it.Key()));
        if (auto const* text = QZ_CastTo<QZ_TString>(&value)) {
            map.insert(key, TextOf(*text));
        } else if (auto const* inner = QZ_CastTo<QZ_TDict>(&value); inner != nullptr && descend) {
            AddTexts(*inner, map, false);
        }
    }
}

}  // namespace

RetrieveAuthenticationMethodsWorker::RetrieveAuthenticationMethodsWorker(A_TProxy& proxy,
                                                                         QString const& host)
    : mProxy(proxy), mHost(host.toUtf8().constData()) {}

AuthMethods RetrieveAuthenticationMethodsWorker::MethodsOf(QZ_TArray const& list) {
    AuthMethods methods;
    for (std::uint32_t i = 0; i < list.Size(); ++i) {
        QMap<QString, QString> map;
        AddTexts(QZ_DynamicCastTo<QZ_TDict>(list[static_cast<int>(i)]), map, true);
        methods.append(map);
    }
    return methods;
}

// No exception may leave run, as that would end the program. The return after success skips
// emitFailure, which the three handlers fall through to.
void RetrieveAuthenticationMethodsWorker::run() {
    try {
        emit emitAuthMethods(MethodsOf(mProxy.ListAuthenticationMethods(kTimeOut)));
        return;
    } catch (QZ_EException const& error) {
        std::ostringstream printed;
        error.PrintOn(printed);
        qCritical("Failed to retrieve authentication methods : %s", printed.str().c_str());
    } catch (std::exception const& error) {
        qCritical("Failed to retrieve authentication methods : %s", error.what());
    } catch (...) {
    }
    emit emitFailure();
}

}  // namespace CVAuthQt
