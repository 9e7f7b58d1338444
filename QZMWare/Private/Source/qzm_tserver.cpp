/*
 * Gives callers a server object whose work is done elsewhere: calls pass to the implementation
 * held in mImpl, which is created with a reference back to this server. The base forms of
 * HandleEvent, Process and AllowExit go to separately named Default functions of that
 * implementation. Processors given as a plain function with a user pointer are first turned into
 * QZM_THandler closures, so the implementation receives one kind of handler. The static keys are
 * shared by all servers, and QZ_Initialize has to run before threads start reading them.
 */
#include "qzm_tserver.h"

#include <utility>

#include "qz_eexception.h"
#include "qz_tclass.h"
#include "qz_tdict.h"
#include "qz_tlist.h"
#include "qz_turl.h"
#include "qzm_tserverimpl.h"

QZ_IMPLEMENT_CLASS_HOOK(QZM_TServer, QZ_TObject)

QZ_TString const QZM_TServer::sP1 = QZ_TString::Prepared("P1");
QZ_TString const QZM_TServer::sP2 = QZ_TString::Prepared("P2");
QZ_TString const QZM_TServer::sP3 = QZ_TString::Prepared("P3");
QZ_TString const QZM_TServer::sP4 = QZ_TString::Prepared("P4");
QZ_TString const QZM_TServer::sP5 = QZ_TString::Prepared("P5");

// The keys are read by every handler on every thread; building their derived forms once here
// keeps those reads free of writes.
bool QZM_TServer::QZ_Initialize() {
    // The list holds pointers so that the calls act on the static keys themselves; a list of
    // values would prepare copies and leave the originals untouched. The results are dropped on
    // purpose. A new key has to be added here too.
    for (QZ_TString const* key : {&sP1, &sP2, &sP3, &sP4, &sP5}) {
        key->QZ_HashValue(0);
        key->c_str();
        key->wc_str();
    }
    return true;
}

// The implementation receives *this while the server is still under construction, so its
// constructor may keep the reference but must not rely on a finished server.
QZM_TServer::QZM_TServer() : mImpl(std::make_unique<QZM_TServerImpl>(*this)) {}

// The implementation is bound only once it is in place: binding writes debug lines, and writing
// one asks the implementation for the server's name.
QZM_TServer::QZM_TServer(unsigned short port, bool reuse) : QZM_TServer() {
    // Delegation has already completed one constructor here, so if Bind throws, the destructor
    // still runs and mImpl is released. A derived class's part does not exist yet: a virtual call
    // made during this Bind reaches this class's version, not an override.
    mImpl->Bind(QZ_TString(), 0, port, reuse);
}

QZM_TServer::QZM_TServer(QZ_TString const& name, unsigned short instance, unsigned short port,
                         bool reuse)
    : QZM_TServer() {
    mImpl->Bind(name, instance, port, reuse);
}

// Defaulted here because deleting through the unique_ptr needs the full definition of
// QZM_TServerImpl, which is included above.
QZM_TServer::~QZM_TServer() = default;

// --- call-backs ------------------------------------------------------------------------------

void QZM_TServer::Shutdown() {
    mImpl->Shutdown();
}

void QZM_TServer::SetDebugLevel(std::int32_t level) {
    mImpl->SetDebugLevel(level);
}

void QZM_TServer::DBG_Type(QZ_TString const& text) const {
    DBG_Type(text.c_str());
}

void QZM_TServer::DBG_Type(std::string const& text) const {
    // Only a pointer is passed on, so the string's length is lost and a reader that stops at a
    // null character sees nothing after it.
    DBG_Type(text.c_str());
}

bool QZM_TServer::HandleEvent(std::int32_t milliseconds) {
    return mImpl->DefaultHandleEvent(milliseconds);
}

void QZM_TServer::Process(QZ_TDict const& request, QZ_TAny& result) {
    mImpl->DefaultProcess(request, result);
}

// The base versions of both connection call-backs do nothing, so an override need not call them.
void QZM_TServer::ConnectionAdded(QZM_TSocket) {}

void QZM_TServer::ConnectionDropped(QZM_TSocket) {}

bool QZM_TServer::AllowExit() {
    return mImpl->DefaultAllowExit();
}

// --- forwarded operations --------------------------------------------------------------------

void QZM_TServer::Bind(unsigned short port, bool reuse) {
    // Same call as in the port constructor: a default-constructed name and instance 0.
    mImpl->Bind(QZ_TString(), 0, port, reuse);
}

void QZM_TServer::Bind(QZ_TString const& name, unsigned short instance, unsigned short port,
                       bool reuse) {
    mImpl->Bind(name, instance, port, reuse);
}

namespace {

// The closure keeps the server by reference and the user pointer as a bare address. Both must stay
// valid for as long as the handler can still be called, which may be long after this function
// returns.
QZM_THandler WrapProcessor(QZM_TServer& server, QZM_TServer::ProcessorFunction function,
                           void* userData) {
    return [&server, function, userData](QZ_TDict const& request, QZ_TAny& result) {
        function(server, request, result, userData);
    };
}

}  // namespace

void QZM_TServer::SetProcessor(ProcessorFunction function, void* userData) {
    // A null function becomes a default-constructed handler. Wrapping it instead would give a
    // closure that looks usable and fails only when a request reaches it.
    mImpl->SetProcessor(function == nullptr ? QZM_THandler()
                                            : WrapProcessor(*this, function, userData));
}

std::int32_t QZM_TServer::TimeOut() const {
    return mImpl->TimeOut();
}

void QZM_TServer::SetTimeOut(std::int32_t milliseconds) {
    mImpl->SetTimeOut(milliseconds);
}

std::uint32_t QZM_TServer::GetMinThreads() const {
    return mImpl->GetMinThreads();
}

void QZM_TServer::SetMinThreads(std::uint32_t n) {
    mImpl->SetMinThreads(n);
}

std::uint32_t QZM_TServer::GetMaxThreads() const {
    return mImpl->GetMaxThreads();
}

void QZM_TServer::SetMaxThreads(std::uint32_t n) {
    mImpl->SetMaxThreads(n);
}

std::chrono::minutes QZM_TServer::GetIdleThreadTimeout() const {
    return mImpl->GetIdleThreadTimeout();
}

void QZM_TServer::SetIdleThreadTimeout(std::chrono::minutes timeout) {
    mImpl->SetIdleThreadTimeout(timeout);
}

void QZM_TServer::EventLoop() {
    mImpl->EventLoop();
}

void QZM_TServer::CloseConnections(bool shutdown) {
    mImpl->CloseConnections(shutdown);
}

void QZM_TServer::Close() {
    mImpl->Close();
}

void QZM_TServer::UnBind() {
    mImpl->UnBind();
}

void QZM_TServer::StopAsync(std::int64_t limitSeconds) {
    mImpl->StopAsync(limitSeconds);
}

unsigned short QZM_TServer::Port() const {
    return mImpl->Port();
}

QZ_TString const& QZM_TServer::Name() const {
    return mImpl->Name();
}

unsigned short QZM_TServer::Instance() const {
    return mImpl->Instance();
}

QZM_TSocket QZM_TServer::SocketOf(QZ_TDict const& request) const {
    return mImpl->SocketOf(request);
}

QZ_TURL QZM_TServer::ConnectionURLOf(QZ_TDict const& request) const {
    return mImpl->ConnectionURLOf(request);
}

std::uint32_t QZM_TServer::NrOfClients() const {
    return mImpl->NrOfClients();
}

std::uint32_t QZM_TServer::NrOfAsyncRequests() const {
    return mImpl->NrOfAsyncRequests();
}

QZ_TList QZM_TServer::GetClients(bool resolve) const {
    return mImpl->GetClients(resolve);
}

std::int32_t QZM_TServer::GetDebugLevel() const {
    return mImpl->GetDebugLevel();
}

bool QZM_TServer::OnDebugLevel(std::int32_t level) const {
    return mImpl->OnDebugLevel(level);
}

void QZM_TServer::DBG_Type(std::int32_t level, QZ_TString const& text) const {
    mImpl->DBG_Type(level, text);
}

void QZM_TServer::DBG_TypeObj(std::int32_t level, QZ_TString const& text,
                              QZ_IHumanReadable const& object) const {
    mImpl->DBG_TypeObj(level, text, object);
}

// Not const, unlike the other accessors, because the caller gets a reference through which the set
// can be changed.
QZ_TSocketSet& QZM_TServer::SocketSet() {
    return mImpl->SocketSet();
}

void QZM_TServer::SetThreadSafe(bool threadSafe) {
    mImpl->SetThreadSafe(threadSafe);
}

void QZM_TServer::RegisterHandler(QZ_TString const& name, QZM_THandler handler, bool runInThread) {
    // The handler is taken by value and moved on, so its captured state is not copied again here.
    mImpl->RegisterHandler(name, std::move(handler), runInThread);
}

void QZM_TServer::HandleInThread(QZ_TDict const& request, ProcessorFunction function,
                                 void* userData) {
    // The function must not be null, as the wrapper calls it without a test, and the user data
    // must live until the function has run.
    mImpl->HandleInThread(request, WrapProcessor(*this, function, userData));
}

void QZM_TServer::HandleAsync(QZ_TDict const& request) {
    mImpl->HandleAsync(request);
}

void QZM_TServer::ReplyAsync(QZ_TDict const& request, QZ_TAny const& value) {
    mImpl->ReplyAsync(request, value);
}

void QZM_TServer::ThrowAsync(QZ_TDict const& request, QZ_EException const& exception) {
    mImpl->ThrowAsync(request, exception);
}

void QZM_TServer::SetBuildNumber(QZ_TString const& buildNumber) {
    mImpl->SetBuildNumber(buildNumber);
}

QZ_TString const& QZM_TServer::GetBuildNumber() const {
    return mImpl->GetBuildNumber();
}

void QZM_TServer::SetServerVersion(QZ_TString const& version) {
    mImpl->SetServerVersion(version);
}

QZ_TString const& QZM_TServer::GetServerVersion() const {
    return mImpl->GetServerVersion();
}
