// The text clipboard through QClipboard; the change count counts its changed(Clipboard) signals.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>

#include "platform/clipboard.h"

namespace ovrin::platform {

namespace {

class QtClipboard : public Clipboard {
  public:
    ~QtClipboard() override { QObject::disconnect(connection_); }

    int64_t changeCount() override {
        watch();
        return count_;
    }

    std::optional<std::string> text() override {
        const QMimeData* data = watch()->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    }

    void setText(const std::string& text) override {
        watch()->setText(QString::fromStdString(text), QClipboard::Clipboard);
    }

  private:
    // Counts the changes of the application's clipboard; a new QGuiApplication (tests make
    // several) brings a new QClipboard, which is followed from then on.
    QClipboard* watch() {
        QClipboard* cb = QGuiApplication::clipboard();
        if (cb != watched_) {
            QObject::disconnect(connection_);
            watched_ = cb;
            connection_ = QObject::connect(cb, &QClipboard::changed, [this](QClipboard::Mode mode) {
                if (mode == QClipboard::Clipboard) ++count_;
            });
        }
        return cb;
    }

    QPointer<QClipboard> watched_;
    QMetaObject::Connection connection_;
    int64_t count_ = 0;  // main thread only
};

}  // namespace

std::shared_ptr<Clipboard> systemClipboard() {
    // One counter for the process, made on the GUI thread at first use.
    static std::shared_ptr<Clipboard> instance = std::make_shared<QtClipboard>();
    return instance;
}

}  // namespace ovrin::platform
