// The headless GL ES context and layer: the drawable is the layer's size
// times its scale, a present counts and reads the picture back top row first,
// and the context is current on one thread at a time.
#include "ui/EAGLContext.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <thread>

TEST(EAGLContext, OnlyOpenGLES2) { EXPECT_FALSE(EAGLContext::create(kEAGLRenderingAPIOpenGLES1)); }

TEST(EAGLContext, DrawableOfLayerSizeTimesScaleReadBackTopFirst) {
    auto context = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
    ASSERT_TRUE(context);
    CAEAGLLayer layer;
    layer.setBounds(CGRect{{0, 0}, {4, 3}});
    layer.setContentsScale(2);
    ASSERT_TRUE(EAGLContext::setCurrentContext(context.get()));
    EXPECT_EQ(EAGLContext::currentContext(), context.get());
    GLuint fb = 0, rb = 0;
    glGenFramebuffers(1, &fb);
    glGenRenderbuffers(1, &rb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, &layer));
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Red below, green in the top row (GL's last row).
    glViewport(0, 0, 8, 6);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 5, 8, 1);
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    int handled = 0;
    layer.setPresentHandler([&](const uint8_t*, int w, int h) {
        EXPECT_EQ(w, 8);
        EXPECT_EQ(h, 6);
        ++handled;
    });
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(layer.presentCount(), 1u);
    EXPECT_EQ(handled, 1);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    ASSERT_TRUE(layer.copyPicture(&rgba, &w, &h));
    ASSERT_EQ(rgba.size(), 8u * 6 * 4);
    EXPECT_EQ(rgba[1], 255);                // top row green
    EXPECT_EQ(rgba[(5 * 8) * 4 + 0], 255);  // bottom row red
    // Without read-back a present only counts.
    layer.setReadsBack(false);
    layer.setPresentHandler(nullptr);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(layer.presentCount(), 2u);

    // Released here, current on another thread, then back.
    ASSERT_TRUE(EAGLContext::setCurrentContext(nullptr));
    EXPECT_EQ(EAGLContext::currentContext(), nullptr);
    bool other = false;
    std::thread([&] {
        other = EAGLContext::setCurrentContext(context.get()) && context->presentRenderbuffer(GL_RENDERBUFFER) &&
                EAGLContext::setCurrentContext(nullptr);
    }).join();
    EXPECT_TRUE(other);
    EXPECT_EQ(layer.presentCount(), 3u);
    // A present needs the context current on the calling thread.
    EXPECT_FALSE(context->presentRenderbuffer(GL_RENDERBUFFER));
    ASSERT_TRUE(EAGLContext::setCurrentContext(context.get()));
    glDeleteFramebuffers(1, &fb);
    glDeleteRenderbuffers(1, &rb);
    EAGLContext::setCurrentContext(nullptr);
}
