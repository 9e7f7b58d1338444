#include "sync_services.h"

#include <algorithm>
#include <utility>

#include "peer_support.h"
#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tstring.h"
#include "qz_turl.h"
#include "qzm_exceptions.h"
#include "qzm_tserver.h"

namespace corvane::testdouble {

namespace {

constexpr char const* kThisFile = "testing/rpc/sync_services";

QZ_TString const& Text(QZ_TDict const& holder, char const* key) {
    return QZ_DynamicCastTo<QZ_TString>(holder[key]);
}

QZ_TDict const& HolderOf(QZ_TDict const& request) {
    return QZ_DynamicCastTo<QZ_TDict>(request["P1"]);
}

bool SameHolder(QZ_TDict const& a, QZ_TDict const& b) {
    for (char const* key : {"Name", "HostName", "ApplicationName", "CreationTimestamp"}) {
        if (!(Text(a, key) == Text(b, key))) {
            return false;
        }
    }
    return true;
}

// Checks what every holder must carry, so a malformed one fails the call as it arrives.
QZ_TDict const& Checked(QZ_TDict const& holder) {
    for (char const* key : {"Name", "Email", "HostName", "ApplicationName", "CreationTimestamp",
                            "LastActiveTimestamp"}) {
        (void)Text(holder, key);
    }
    (void)holder["FlagType"].DynamicCast("QZ_TInt32");
    return holder;
}

QZ_TDict Result(bool value) {
    QZ_TDict answer;
    answer.Add("Result", QZ_TAny(value));
    return answer;
}

}  // namespace

// --- CmsService --------------------------------------------------------------------------------

CmsService::CmsService(unsigned short port)
    : mService(std::make_unique<GreetingService>("QZCMS", 0, port,
                                                 [this](QZM_TServer& s) { Register(s); })) {}

void CmsService::Register(QZM_TServer& server) {
    auto const add = [this, &server](char const* method, auto body) {
        server.RegisterHandler(
            QZ_TString(method),
            [this, body](QZ_TDict const& request, QZ_TAny& answer) {
                Record(request);
                answer = body(request);
            },
            false);
    };
    add("SetDatabaseReadFlag",
        [this](QZ_TDict const& r) { return QZ_TAny(SetReadFlag(Checked(HolderOf(r)))); });
    add("SetDatabaseWriteFlag",
        [this](QZ_TDict const& r) { return QZ_TAny(SetWriteFlag(Checked(HolderOf(r)))); });
    add("RemoveDatabaseReadFlag",
        [this](QZ_TDict const& r) { return QZ_TAny(RemoveReadFlag(Checked(HolderOf(r)))); });
    add("RemoveDatabaseWriteFlag",
        [this](QZ_TDict const& r) { return QZ_TAny(RemoveWriteFlag(Checked(HolderOf(r)))); });
    add("KeepDatabaseFlagAlive",
        [this](QZ_TDict const& r) { return QZ_TAny(KeepAlive(Checked(HolderOf(r)))); });
    add("IsDatabaseBeingEdited", [this](QZ_TDict const&) { return QZ_TAny(Edited()); });
}

void CmsService::Record(QZ_TDict const& request) {
    std::lock_guard const lock(mMutex);
    mRequests.push_back(AsSent(request));
}

QZ_TDict CmsService::SetReadFlag(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    if (mWriter && !SameHolder(mWriter->holder, holder)) {
        QZ_TDict answer = Result(false);
        answer.Add("ExistingWriteFlag", QZ_TAny(mWriter->holder));
        return answer;
    }
    auto const known = std::find_if(mReaders.begin(), mReaders.end(),
                                    [&](Flag const& f) { return SameHolder(f.holder, holder); });
    if (known == mReaders.end()) {
        mReaders.push_back(Flag{holder, true});
    } else {
        known->alive = true;
    }
    return Result(true);
}

QZ_TDict CmsService::SetWriteFlag(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    QZ_TArray others;
    bool anyReader = false;
    for (Flag const& reader : mReaders) {
        if (!SameHolder(reader.holder, holder)) {
            others += QZ_TAny(reader.holder);
            anyReader = true;
        }
    }
    bool const otherWriter = mWriter && !SameHolder(mWriter->holder, holder);
    if (!anyReader && !otherWriter) {
        mWriter = Flag{holder, true};
        return Result(true);
    }
    QZ_TDict answer = Result(false);
    if (otherWriter) {
        answer.Add("ExistingWriteFlag", QZ_TAny(mWriter->holder));
    }
    if (anyReader) {
        answer.Add("ExistingReadFlags", QZ_TAny(others));
    }
    return answer;
}

bool CmsService::RemoveReadFlag(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    auto const gone = std::remove_if(mReaders.begin(), mReaders.end(),
                                     [&](Flag const& f) { return SameHolder(f.holder, holder); });
    bool const held = gone != mReaders.end();
    mReaders.erase(gone, mReaders.end());
    return held;
}

QZ_TDict CmsService::RemoveWriteFlag(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    bool const held = mWriter && SameHolder(mWriter->holder, holder);
    if (held) {
        mWriter.reset();
    }
    return Result(held);
}

bool CmsService::KeepAlive(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    bool held = false;
    for (Flag& reader : mReaders) {
        if (SameHolder(reader.holder, holder)) {
            reader.alive = held = true;
        }
    }
    if (mWriter && SameHolder(mWriter->holder, holder)) {
        mWriter->alive = held = true;
    }
    return held;
}

QZ_TDict CmsService::Edited() const {
    std::lock_guard const lock(mMutex);
    QZ_TDict answer = Result(mEditor.has_value());
    if (mEditor) {
        answer.Add("ExistingEditFlag", QZ_TAny(*mEditor));
    }
    return answer;
}

void CmsService::InjectReader(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    mReaders.push_back(Flag{holder, true});
}

void CmsService::InjectWriter(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    mWriter = Flag{holder, true};
}

void CmsService::OpenEditSession(QZ_TDict const& holder) {
    std::lock_guard const lock(mMutex);
    mEditor = holder;
}

void CmsService::CloseEditSession() {
    std::lock_guard const lock(mMutex);
    mEditor.reset();
}

void CmsService::Expire() {
    std::lock_guard const lock(mMutex);
    std::erase_if(mReaders, [](Flag const& f) { return !f.alive; });
    if (mWriter && !mWriter->alive) {
        mWriter.reset();
    }
    for (Flag& reader : mReaders) {
        reader.alive = false;
    }
    if (mWriter) {
        mWriter->alive = false;
    }
}

CmsService::Flags CmsService::Current() const {
    std::lock_guard const lock(mMutex);
    Flags flags;
    for (Flag const& reader : mReaders) {
        flags.readers.push_back(reader.holder);
    }
    if (mWriter) {
        flags.writer = mWriter->holder;
    }
    flags.editor = mEditor;
    return flags;
}

std::vector<QZ_TDict> CmsService::Requests() const {
    std::lock_guard const lock(mMutex);
    return mRequests;
}

// --- PvxService --------------------------------------------------------------------------------

PvxService::PvxService(Script script, unsigned short port)
    : mScript(std::move(script)),
      mService(std::make_unique<GreetingService>("pvxserver", 0, port, [this](QZM_TServer& s) {
          s.RegisterHandler(
              QZ_TString("CheckStamps"),
              [this](QZ_TDict const& request, QZ_TAny& answer) {
                  {
                      std::lock_guard const lock(mMutex);
                      mRequests.push_back(AsSent(request));
                  }
                  (void)QZ_DynamicCastTo<QZ_TURL>(request["P1"]);
                  for (char const* key : {"P2", "P3", "P4"}) {
                      (void)QZ_DynamicCastTo<QZ_TString>(request[key]);
                  }
                  answer = QZ_TAny(mScript(request));
              },
              false);
      })) {}

std::vector<QZ_TDict> PvxService::Requests() const {
    std::lock_guard const lock(mMutex);
    return mRequests;
}

// --- ServiceTunnel -----------------------------------------------------------------------------

ServiceTunnel::ServiceTunnel(CorvaneTest::HttpsServer& server, std::vector<QZM_TServer*> services)
    : mRoute(server, [services = std::move(services)](TunnelRequest const& call, int) {
          auto const named = std::find_if(services.begin(), services.end(), [&](QZM_TServer* s) {
              return std::string(s->Name().c_str()) == call.service;
          });
          try {
              if (named == services.end()) {
                  QZ_THROW_MSG(QZM_EServerNotFound, call.service.c_str());
              }
              QZ_TAny answer;
              (*named)->Process(call.request, answer);
              return TunnelReply{200, TunnelReply::Length::kNormal, Reply::Value(answer)};
          } catch (QZ_EException const& e) {
              return TunnelReply{200, TunnelReply::Length::kNormal, Reply::Failure(QZ_TAny(e))};
          }
      }) {}

}  // namespace corvane::testdouble
