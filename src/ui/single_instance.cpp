#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/paths.h"
#include "core/config.h"

namespace ovrin::ui {

namespace {

using nlohmann::json;

constexpr QByteArrayView openRequest = "open\n";
constexpr std::string_view sessionPrefix = "session ";
constexpr QByteArrayView takenReply = "taken\n";
// Followed by the line that says why, and a line break.
constexpr QByteArrayView refusedReply = "busy ";
// A session line holds a host, a password and the settings: far below this.
constexpr qint64 maxLine = 16 * 1024;
// An answer is "taken" or "busy" with a short sentence.
constexpr qint64 maxReply = 4096;
// A peer that has said nothing by then is dropped.
constexpr int readTimeoutMs = 5000;

template <class T>
std::optional<T> unsigned_field(const json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    return T(n);
}

template <class T>
std::optional<std::pair<T, T>> pair_field(const json& v) {
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    auto a = unsigned_field<T>(v[0]);
    auto b = unsigned_field<T>(v[1]);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// A Unix socket's address holds a path of 107 bytes; Qt takes one less. A deep state folder makes
// the instance's socket path longer: the instance could not listen, and a later launch waited for
// it in vain. Such a path is taken through a descriptor of its folder, which gives the same file a
// short name (/proc/self/fd/<n>/<file>), for as long as the descriptor is held.
constexpr qsizetype maxSocketPath = 106;

}  // namespace

struct SocketPath {
    explicit SocketPath(const QString& full) : path(full) {
        const QByteArray name = QFile::encodeName(full);
        const qsizetype slash = name.lastIndexOf('/');
        if (name.size() <= maxSocketPath || slash < 0) return;
        folder = ::open(name.left(std::max<qsizetype>(slash, 1)).constData(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0)
            path = QStringLiteral("/proc/self/fd/%1/").arg(folder) +
                   QFile::decodeName(name.mid(slash + 1));
    }
    SocketPath(const SocketPath&) = delete;
    SocketPath& operator=(const SocketPath&) = delete;
    ~SocketPath() {
        if (folder >= 0) ::close(folder);
    }
    QString path;
    int folder = -1;
};

namespace {

void close_quietly(QLocalSocket& socket) {
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
}

}  // namespace

std::string instance_display_key(std::string_view display) {
    if (display.empty()) return "none";
    std::string key(display);
    if (const auto colon = key.rfind(':'); colon != std::string::npos) {
        // ":0.1" is screen 1 of display :0; the instance belongs to the display.
        if (const auto dot = key.find('.', colon); dot != std::string::npos) key.resize(dot);
        // The local server has several spellings, all one display: ":0", "unix:0", "unix/:0"
        // and "unix/unix:0" name the same socket, and the number is read as a number (":00").
        std::string_view host = std::string_view(key).substr(0, colon);
        std::string_view protocol;
        if (const auto slash = host.rfind('/'); slash != std::string_view::npos) {
            protocol = host.substr(0, slash);
            host = host.substr(slash + 1);
        }
        const std::string_view number = std::string_view(key).substr(colon + 1);
        const bool digits =
            !number.empty() &&
            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if ((host.empty() || host == "unix") && (protocol.empty() || protocol == "unix") &&
            digits) {
            const auto first = number.find_first_not_of('0');
            return ":" + std::string(first == std::string_view::npos ? "0" : number.substr(first));
        }
    }
    for (char& c : key) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
        if (!keep) c = '_';
    }
    return key;
}

InstancePaths instance_paths(std::string_view display) {
    auto dir = stateDir();
    ensurePrivateDir(dir);
    const std::string name = "instance-" + instance_display_key(display);
    return {(dir / (name + ".lock")).string(), QString::fromStdString((dir / name).string())};
}

InstanceLock InstanceLock::take(const std::string& path) {
    InstanceLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd_ < 0) {
        lock.error_ = path + ": " + std::strerror(errno);
        return lock;
    }
    int rc;
    do rc = ::flock(lock.fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        lock.state_ = Ours;
        return lock;
    }
    const int err = errno;
    ::close(lock.fd_);
    lock.fd_ = -1;
    if (err == EWOULDBLOCK) {
        lock.state_ = Held;
    } else {
        lock.error_ = path + ": " + std::strerror(err);
    }
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, Unavailable)),
      error_(std::move(other.error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        state_ = std::exchange(other.state_, Unavailable);
        error_ = std::move(other.error_);
    }
    return *this;
}

// Closing the only descriptor lets go of the lock. The file stays: removing it could let a
// later launch lock a new file while another still waits on the old one.
InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string encode_session_request(const core::SessionRequest& r) {
    core::Config settings_only;
    settings_only.settings = r.settings;
    json j = {{"host", r.host},
              {"password", r.password},
              {"port", r.port},
              {"display_id", r.display_id},
              {"hevc_supported", r.hevc_supported},
              {"settings", settings_only.text()}};
    if (r.bitrate) j["bitrate"] = *r.bitrate;
    if (r.native) j["native"] = {r.native->first, r.native->second};
    if (r.size) j["size"] = {r.size->first, r.size->second};
    // Compact output has no line break, so the request stays one line.
    return std::string(sessionPrefix) + j.dump();
}

std::optional<core::SessionRequest> decode_session_request(std::string_view line) {
    if (!line.starts_with(sessionPrefix)) return std::nullopt;
    const json j = json::parse(line.substr(sessionPrefix.size()), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    for (const char* key : {"host", "password", "settings"})
        if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    if (!j.contains("hevc_supported") || !j["hevc_supported"].is_boolean()) return std::nullopt;
    core::SessionRequest r;
    r.host = j["host"].get<std::string>();
    r.password = j["password"].get<std::string>();
    r.hevc_supported = j["hevc_supported"].get<bool>();
    auto port = j.contains("port") ? unsigned_field<uint16_t>(j["port"]) : std::nullopt;
    auto display =
        j.contains("display_id") ? unsigned_field<uint32_t>(j["display_id"]) : std::nullopt;
    auto config = core::Config::parse(j["settings"].get<std::string>());
    if (r.host.empty() || !port || !display || !config) return std::nullopt;
    r.port = *port;
    r.display_id = *display;
    r.settings = config->settings;
    if (j.contains("bitrate")) {
        auto bitrate = unsigned_field<uint32_t>(j["bitrate"]);
        if (!bitrate) return std::nullopt;
        r.bitrate = *bitrate;
    }
    if (j.contains("native")) {
        auto native = pair_field<uint32_t>(j["native"]);
        if (!native) return std::nullopt;
        r.native = *native;
    }
    if (j.contains("size")) {
        auto size = pair_field<uint16_t>(j["size"]);
        if (!size) return std::nullopt;
        r.size = *size;
    }
    return r;
}

namespace {

// Sends one line to the instance at `path` and reads its one-line answer, all before `deadline`.
HandOver ask_instance(const QString& path, const std::string& line,
                      std::chrono::steady_clock::time_point deadline) {
    const auto left = [deadline] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return int(std::clamp<int64_t>(ms.count(), 0, std::numeric_limits<int>::max()));
    };
    const SocketPath reachable(path);
    QLocalSocket socket;
    socket.connectToServer(reachable.path);
    if (!socket.waitForConnected(std::max(left(), 1))) return {};
    socket.write(line.data(), qint64(line.size()));
    bool sent = true;
    while (sent && socket.bytesToWrite() > 0) sent = socket.waitForBytesWritten(left());
    // The instance answers once it has done what was asked; a stopped or hung one never does.
    QByteArray reply;
    bool hung_up = !sent;
    while (sent && !reply.contains('\n') && reply.size() < maxReply) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(left())) {
            hung_up = socket.state() != QLocalSocket::ConnectedState;
            break;
        }
        reply += socket.read(maxReply - reply.size());
    }
    close_quietly(socket);
    HandOver answer;
    if (!reply.endsWith('\n') || reply.count('\n') != 1) {
        if (!hung_up) answer.outcome = HandOver::NoAnswer;
        return answer;
    }
    if (reply == takenReply) {
        answer.outcome = HandOver::Taken;
    } else if (reply.startsWith(refusedReply)) {
        answer.outcome = HandOver::Refused;
        answer.reason = reply.sliced(refusedReply.size()).chopped(1).toStdString();
    } else {
        answer.outcome = HandOver::NoAnswer;
    }
    return answer;
}

}  // namespace

HandOver ask_to_open_window(const QString& path, std::chrono::steady_clock::time_point deadline) {
    return ask_instance(path, openRequest.toByteArray().toStdString(), deadline);
}

HandOver hand_over_session(const QString& path, const core::SessionRequest& request,
                           std::chrono::steady_clock::time_point deadline) {
    std::string line;
    try {
        line = encode_session_request(request) + "\n";
    } catch (const std::exception&) {
        return {HandOver::NoAnswer, {}};  // text that JSON cannot carry
    }
    // No instance would read it whole.
    if (qint64(line.size()) > maxLine) return {HandOver::NoAnswer, {}};
    return ask_instance(path, line, deadline);
}

InstanceServer::~InstanceServer() = default;

std::unique_ptr<InstanceServer> InstanceServer::listen(const QString& path,
                                                       std::function<void()> on_open,
                                                       OnSession on_session) {
    std::unique_ptr<InstanceServer> self(new InstanceServer);
    self->path_ = std::make_unique<SocketPath>(path);
    self->on_open_ = std::move(on_open);
    self->on_session_ = std::move(on_session);
    self->server_ = std::make_unique<QLocalServer>();
    self->server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the instance lock: a socket file here is left by an instance that ended
    // without removing it.
    QLocalServer::removeServer(self->path_->path);
    if (!self->server_->listen(self->path_->path)) {
        std::fprintf(stderr, "single instance: %s\n",
                     self->server_->errorString().toStdString().c_str());
        return nullptr;
    }
    auto* server = self->server_.get();
    auto* raw = self.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, raw] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            auto read = [peer, raw] {
                // One line is all a peer ever says; a longer one is dropped unread.
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > maxLine) peer->abort();
                    return;
                }
                const QByteArray line = peer->readLine(maxLine + 1);
                if (!line.endsWith('\n')) {
                    peer->abort();
                    return;
                }
                if (line == openRequest) {
                    if (raw->on_open_) raw->on_open_();
                    // The later launch waits for this: an answer says this instance is alive.
                    peer->write(takenReply.data(), takenReply.size());
                    peer->flush();
                    peer->disconnectFromServer();
                    return;
                }
                auto request = raw->on_session_
                                   ? decode_session_request(line.chopped(1).toStdString())
                                   : std::nullopt;
                if (request) {
                    // The answer waits for the decision: the later launch says what came of it.
                    QByteArray answer(takenReply.data(), takenReply.size());
                    if (auto refused = raw->on_session_(std::move(*request))) {
                        QByteArray reason = QByteArray::fromStdString(*refused);
                        reason.replace('\n', ' ').replace('\r', ' ');
                        // Within the reply's bound, cut between characters.
                        qsizetype keep = maxReply - refusedReply.size() - 1;
                        if (reason.size() > keep) {
                            while (keep > 0 && (uchar(reason[keep]) & 0xC0) == 0x80) --keep;
                            reason.truncate(keep);
                        }
                        answer = refusedReply.toByteArray() + reason + '\n';
                    }
                    peer->write(answer);
                    peer->flush();
                }
                peer->disconnectFromServer();
            };
            QObject::connect(peer, &QLocalSocket::readyRead, peer, read);
            // A peer that says nothing is dropped.
            QTimer::singleShot(readTimeoutMs, peer, [peer] { peer->abort(); });
            // What arrived with the connection itself.
            if (peer->bytesAvailable() > 0) read();
        }
    });
    return self;
}

}  // namespace ovrin::ui
