/*
 * Hands the window manager the stream's ratio and the space around the content, or a ratio of
 * zeros when none is to be kept.
 */
#include "viewer/window/content_aspect.h"

#include <QtGui/qguiapplication_platform.h>

#include <QGuiApplication>
#include <cmath>

#include "platform/window_hints.h"

namespace ovrin::viewer {

void ContentAspect::setRatio(QSizeF stream) {
    ratio_ = stream;
    apply();
}

void ContentAspect::apply() {
    // winId() would force a native window into being, so before creation the ratio just waits in
    // ratio_ for a later apply().
    if (!window_ || !content_ || !window_->testAttribute(Qt::WA_WState_Created)) return;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return;
    const bool keep = !window_->isFullScreen() && ratio_.width() >= 1 && ratio_.height() >= 1;
    // In device pixels, as the window manager counts.
    const double dpr = window_->devicePixelRatioF();
    // A 1280x760 window with 1280x720 content leaves 0x40, sent as 0x80 at a pixel ratio of 2.
    const QSize around = window_->size() - content_->size();
    platform::setContentAspect(x11->display(), static_cast<unsigned long>(window_->winId()),
                               keep ? static_cast<int>(std::lround(ratio_.width())) : 0,
                               keep ? static_cast<int>(std::lround(ratio_.height())) : 0,
                               static_cast<int>(std::lround(std::max(around.width(), 0) * dpr)),
                               static_cast<int>(std::lround(std::max(around.height(), 0) * dpr)));
}

}  // namespace ovrin::viewer
