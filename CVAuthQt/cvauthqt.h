// The sign-in user interface: one modal dialog that signs a user in to one server, by name and
// password or by single sign-on in the browser, and hands back the session id.
//
//     CVAuthQt::CVAuthQt::InstallMessageHandler(logQtMessage);      // once, at start-up
//     std::unique_ptr<A_TProxy> proxy(CVAuthQt::CVAuthQt::CreateProxy(host, CVAuthQt::Auto));
//     CVAuthQt::CVAuthQt signIn(*proxy, host);
//     std::optional<std::string> session = signIn.ShowDialog(argc, argv, "de-CH");
//
// The proxy belongs to the caller and must outlive ShowDialog: the dialog's worker threads call
// it, and ShowDialog returns only once every one of them has ended.
#ifndef CVAUTHQT_CVAUTHQT_H
#define CVAUTHQT_CVAUTHQT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

class A_TProxy;

namespace CVAuthQt {

enum ConnectionType { Auto = 0, Direct = 1, Tunnel = 2 };

class AuthInterface;

class CVAuthQt {
  public:
    using MessageCallback = std::function<void(int type, std::string const& text)>;

    CVAuthQt(A_TProxy& proxy, std::string const& host);
    virtual ~CVAuthQt();
    CVAuthQt(CVAuthQt const&) = delete;
    CVAuthQt& operator=(CVAuthQt const&) = delete;

    // Runs the dialog on the calling thread, which becomes the Qt application's thread when
    // there is no application yet (argc must then live as long as the process). The session id,
    // or nothing when the user left without signing in.
    std::optional<std::string> ShowDialog(int argc, char** argv, std::string const& language);

    // Routes every Qt diagnostic message of the process, as one line with its type's prefix and
    // its source position, to the callback, which may be called on any thread.
    static void InstallMessageHandler(MessageCallback callback);

    // A new proxy for the host, owned by the caller. Also fixes the transport (Auto: direct for
    // a host with a private address, else tunnelled) and the user agent of every messaging
    // client created afterwards in this process.
    static A_TProxy* CreateProxy(std::string const& host, ConnectionType type);

  private:
    std::unique_ptr<AuthInterface> mInterface;
};

}  // namespace CVAuthQt

#endif
