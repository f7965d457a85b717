/*
 * Draws video pictures with OpenGL ES 2 into a renderbuffer backed by a layer, and keeps textures
 * for a logo and a subtitle. A new pair of destination and source rectangles rebuilds the shader
 * program and the picture textures; later pictures are uploaded into the middle of those textures
 * and shown with one four-vertex strip. What part is seen depends on the texture coordinates
 * alone, so changing the size mode needs no GL call. Methods that touch GL first open a GLScope,
 * and the helpers they call rely on it being held. The lock is not recursive, so nothing running
 * under it may call a method that takes it again.
 */
#include "player/ES2Renderer.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "player/FZPlayerBridge.h"
#include "player/pw_memory.h"
#include "ui/EAGLContext.h"

namespace {

constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusUnchanged = 1;  // a rectangle missing or empty, or nothing changed

// These values are the locations bound in loadShaders before linking, and
// bindAttributesAndSamplers loops from the first to the last, so they must stay consecutive.
enum Attribute { ATTRIB_VERTEX = 0, ATTRIB_TEXCOORD, ATTRIB_LOGO_TEXCOORD, ATTRIB_SUBTITLE_TEXCOORD };
enum Uniform { UNIFORM_PICTURE = 0, UNIFORM_LOGO, UNIFORM_SUBTITLE };

// Each texture keeps a unit of its own, so uploading one does not disturb the binding of another.
// The plane loops compute kUnitY + i, which needs Y, U and V to follow one another.
constexpr int kUnitPicture = 0, kUnitLogo = 1, kUnitSubtitle = 2, kUnitY = 3, kUnitU = 4, kUnitV = 5;

// Black in video range: the YUV planes are filled with it so the bars need
// no drawing of their own.
constexpr int kBlackY = 16, kBlackUV = 127;

constexpr int32_t kPlaceholderLogoSide = 16;

// Positions pass through without a matrix: the quad already fills clip space, and cropping is done
// by the texture coordinates.
const char* const kVertexShader = R"(
attribute vec4 vPosition;
attribute vec2 vTexCoord;
attribute vec2 vLogoTexCoord;
attribute vec2 vSubtitleTexCoord;
varying highp vec2 texCoord;
varying highp vec2 logoTexCoord;
varying highp vec2 subtitleTexCoord;
void main() {
    gl_Position = vPosition;
    texCoord = vTexCoord;
    logoTexCoord = vLogoTexCoord;
    subtitleTexCoord = vSubtitleTexCoord;
}
)";

// BT.601 video range to RGB at low precision; black outside the picture
// vertically. Planar pictures keep U and V in the alpha of their own
// textures; a two-plane picture's interleaved plane is one luminance-alpha
// texture (uploaded once) with U in the luminance and V in the alpha.
const char* const kYuvFragmentShader = R"(
precision mediump float;
varying highp vec2 texCoord;
uniform sampler2D txture_y;
uniform sampler2D txture_u;
uniform sampler2D txture_v;
uniform float two_plane;
void main() {
    lowp vec3 yuv;
    lowp vec3 rgb;
    lowp vec4 u = texture2D(txture_u, texCoord);
    yuv.x = texture2D(txture_y, texCoord).a - 0.0625;
    yuv.y = mix(u.a, u.r, two_plane) - 0.5;
    yuv.z = mix(texture2D(txture_v, texCoord).a, u.a, two_plane) - 0.5;
    rgb = mat3(1.164, 1.164, 1.164, 0.0, -0.391, 2.018, 1.596, -0.813, 0.0) * yuv;
    if (texCoord.t < 0.0 || texCoord.t > 1.0) rgb = vec3(0.0);
    gl_FragColor = vec4(rgb, 1.0);
}
)";

// The logo is blended over the picture first and the subtitle over the result, so the subtitle
// lies on top where they overlap. The YUV program has no overlay samplers, so the overlays show
// with this program only.
const char* const kRgbaFragmentShader = R"(
precision mediump float;
varying highp vec2 texCoord;
varying highp vec2 logoTexCoord;
varying highp vec2 subtitleTexCoord;
uniform sampler2D txture_y;
uniform sampler2D logoTexture;
uniform sampler2D subtitleTexture;
void main() {
    vec3 rgb = texture2D(txture_y, texCoord).rgb;
    vec4 logo = texture2D(logoTexture, logoTexCoord);
    rgb = mix(rgb, logo.rgb, logo.a);
    vec4 subtitle = texture2D(subtitleTexture, subtitleTexCoord);
    rgb = mix(rgb, subtitle.rgb, subtitle.a);
    gl_FragColor = vec4(rgb, 1.0);
}
)";

// Returns 0 on failure, which is never a valid shader name, so callers can test the result
// directly.
GLuint compileShader(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::fprintf(stderr, "Error compiling shader:\n%s\n", log);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// The subtraction is done in 64 bits so that far apart edges cannot overflow a signed 32-bit
// value. A reversed rectangle gives a negative result.
int32_t rectWidth(const PW_RECT& r) { return static_cast<int32_t>(static_cast<int64_t>(r.right) - r.left); }
int32_t rectHeight(const PW_RECT& r) { return static_cast<int32_t>(static_cast<int64_t>(r.bottom) - r.top); }

// 256, doubled until it is at least n; 0 when that passes the limit.
int32_t powerOfTwoAtLeast(int64_t n, int32_t limit) {
    // For example 642 gives 1024, while 256 stays 256. The 64-bit counter lets the doubling pass
    // the limit without overflowing before the comparison.
    int64_t size = 256;
    while (size < n) size *= 2;
    return size > limit ? 0 : static_cast<int32_t>(size);
}

// The corners go top left, top right, bottom left, bottom right: the order in which a triangle
// strip covers the rectangle with two triangles. Vertices and texture coordinates both use it, so
// they stay matched.
void setQuad(float* c, float left, float top, float right, float bottom) {
    const float v[8] = {left, top, right, top, left, bottom, right, bottom};
    std::memcpy(c, v, sizeof v);
}

}  // namespace

// Holds the render lock and the context current on this thread; releases
// both on leaving.
class ES2Renderer::GLScope {
  public:
    // The lock is taken before the context is made current. On leaving, the destructor's body
    // clears the context before the lock member is destroyed, so the next thread to get the lock
    // never finds the context still current here.
    explicit GLScope(const ES2Renderer& r) : lock_(r.render_lock) {
        current_ = EAGLContext::setCurrentContext(r.context.get());
    }
    ~GLScope() { EAGLContext::setCurrentContext(nullptr); }
    bool current() const { return current_; }

  private:
    std::lock_guard<std::mutex> lock_;
    bool current_ = false;
};

ES2Renderer::ES2Renderer(std::shared_ptr<EAGLContext> ctx) : context(std::move(ctx)) {}

std::shared_ptr<ES2Renderer> ES2Renderer::init() {
    // Without a context, or when the first program cannot be built, the result is null.
    auto ctx = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
    if (!ctx) return nullptr;
    auto r = std::make_shared<ES2Renderer>(std::move(ctx));
    // Must precede loadShaders, which picks the fragment shader by use_yuv.
    r->init_variables();
    {
        // Declared after r, so on a failing return the scope ends before r is destroyed. The
        // destructor takes the same lock and would otherwise block on it.
        GLScope scope(*r);
        if (!scope.current() || !r->loadShaders()) return nullptr;
        r->size_mode = 0;
        r->vec_ratio = 0;
        // The renderbuffer has no storage yet; resizeFromLayer makes a new pair and gives it the
        // layer's.
        glGenFramebuffers(1, &r->defaultFramebuffer);
        glGenRenderbuffers(1, &r->colorRenderbuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, r->defaultFramebuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, r->colorRenderbuffer);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, r->colorRenderbuffer);
        // The stand-in of an overlay that is not set: fully transparent.
        const uint8_t clear[4] = {0, 0, 0, 0};
        glGenTextures(1, &r->blank_texture);
        glActiveTexture(GL_TEXTURE0 + kUnitLogo);
        glBindTexture(GL_TEXTURE_2D, r->blank_texture);
        // The default minification filter expects mipmaps. Without this line the texture would be
        // incomplete and sample as opaque black instead of transparent.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
        glActiveTexture(GL_TEXTURE0 + kUnitSubtitle);
        glBindTexture(GL_TEXTURE_2D, r->blank_texture);
        // Uniforms are set on the program in use, so this comes before the samplers are bound.
        glUseProgram(r->program);
        r->bindAttributesAndSamplers();
    }
    return r;
}

ES2Renderer::~ES2Renderer() {
    // GL names are deleted only if the context can be made current; the heap buffers below are
    // freed in either case. The scope is a local, so it ends before the lock and context members
    // are destroyed.
    GLScope scope(*this);
    if (scope.current()) {
        if (spriteTexture) glDeleteTextures(1, &spriteTexture);
        if (logo_texture) glDeleteTextures(1, &logo_texture);
        if (subtitle_texture) glDeleteTextures(1, &subtitle_texture);
        if (blank_texture) glDeleteTextures(1, &blank_texture);
        if (program) glDeleteProgram(program);
        if (yuv_ctx.use_yuv) {
            for (GLuint& t : yuv_ctx.yuvTexture) {
                if (t) glDeleteTextures(1, &t);
            }
        }
        if (defaultFramebuffer) glDeleteFramebuffers(1, &defaultFramebuffer);
        if (colorRenderbuffer) glDeleteRenderbuffers(1, &colorRenderbuffer);
    }
    pw_free(sub_rgb);
    pw_free(yuv_ctx.yuvTextureBuf);
}

void ES2Renderer::init_variables() {
    yuv_ctx = tagYUV_CTX{};
    yuv_ctx.use_yuv = 1;
    yuv_ctx.uv_pix_type = 0x1400;
    // The vertices span clip space with 1 at the top, while the texture coordinates put 0 there,
    // so the first uploaded row appears at the top of the view.
    setQuad(spriteVertices, -1, 1, 1, -1);
    setQuad(spriteTexcoords, 0, 0, 1, 1);
    setQuad(logoTexcoords, 0, 0, 1, 1);
    setQuad(subtitleTexcoords, 0, 0, 1, 1);
}

// Builds the program for the current use_yuv. On failure program is left at 0, which the drawing
// code takes as nothing to draw with. An earlier program is not deleted here; rebuild_textures
// does that before calling.
bool ES2Renderer::loadShaders() {
    GLuint vertex = compileShader(GL_VERTEX_SHADER, kVertexShader);
    GLuint fragment = compileShader(GL_FRAGMENT_SHADER, yuv_ctx.use_yuv ? kYuvFragmentShader : kRgbaFragmentShader);
    if (!vertex || !fragment) {
        if (vertex) glDeleteShader(vertex);
        if (fragment) glDeleteShader(fragment);
        program = 0;
        return false;
    }
    program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Attribute locations take effect at the next link, so they have to be bound before
    // glLinkProgram.
    glBindAttribLocation(program, ATTRIB_VERTEX, "vPosition");
    glBindAttribLocation(program, ATTRIB_TEXCOORD, "vTexCoord");
    glBindAttribLocation(program, ATTRIB_LOGO_TEXCOORD, "vLogoTexCoord");
    glBindAttribLocation(program, ATTRIB_SUBTITLE_TEXCOORD, "vSubtitleTexCoord");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // The program keeps the attached shaders alive; deleting them here only marks them to go away
    // with it.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    if (!linked) {
        glDeleteProgram(program);
        program = 0;
        return false;
    }
    return true;
}

// Needs the program in use, and must run again after each new program, since uniform locations and
// values belong to one program.
void ES2Renderer::bindAttributesAndSamplers() {
    // Client-side arrays: a change of the coordinates takes effect at the
    // next draw.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // With no buffer bound, GL reads these members by address at draw time, so the arrays must
    // stay where they are as long as the renderer draws.
    glVertexAttribPointer(ATTRIB_VERTEX, 2, GL_FLOAT, GL_FALSE, 0, spriteVertices);
    glVertexAttribPointer(ATTRIB_TEXCOORD, 2, GL_FLOAT, GL_FALSE, 0, spriteTexcoords);
    glVertexAttribPointer(ATTRIB_LOGO_TEXCOORD, 2, GL_FLOAT, GL_FALSE, 0, logoTexcoords);
    glVertexAttribPointer(ATTRIB_SUBTITLE_TEXCOORD, 2, GL_FLOAT, GL_FALSE, 0, subtitleTexcoords);
    for (int a = ATTRIB_VERTEX; a <= ATTRIB_SUBTITLE_TEXCOORD; ++a) glEnableVertexAttribArray(a);
    if (!program) return;
    uniforms[UNIFORM_PICTURE] = glGetUniformLocation(program, "txture_y");
    uniforms[UNIFORM_LOGO] = glGetUniformLocation(program, "logoTexture");
    uniforms[UNIFORM_SUBTITLE] = glGetUniformLocation(program, "subtitleTexture");
    // In YUV mode the same sampler name belongs to the luma plane, and rebuild_textures points it
    // at kUnitY.
    if (!yuv_ctx.use_yuv) glUniform1i(uniforms[UNIFORM_PICTURE], kUnitPicture);
    // The YUV program lacks these uniforms, so their location is -1, which glUniform1i ignores
    // silently.
    glUniform1i(uniforms[UNIFORM_LOGO], kUnitLogo);
    glUniform1i(uniforms[UNIFORM_SUBTITLE], kUnitSubtitle);
}

// Replaces the framebuffer and renderbuffer so that they match the layer's present size. Returns
// false without a context or a layer, or when the new framebuffer is incomplete.
std::optional<bool> ES2Renderer::resizeFromLayer(CAEAGLLayer* layer) {
    GLScope scope(*this);
    if (!scope.current() || !layer) return false;
    apply_pending_rect_locked();
    if (defaultFramebuffer) glDeleteFramebuffers(1, &defaultFramebuffer);
    if (colorRenderbuffer) glDeleteRenderbuffers(1, &colorRenderbuffer);
    glGenFramebuffers(1, &defaultFramebuffer);
    glGenRenderbuffers(1, &colorRenderbuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
    // The layer decides the size of the storage, so the width and height can be read back only
    // after this call.
    context->renderbufferStorage(GL_RENDERBUFFER, layer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorRenderbuffer);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &backingWidth);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &backingHeight);
    return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

// ------------------------------------------------------------- geometry --

std::optional<int32_t> ES2Renderer::set_video_rect(const PW_RECT* dst, const PW_RECT* src) {
    GLScope scope(*this);
    if (!scope.current()) return kStatusUnchanged;
    return set_video_rect_locked(dst, src);
}

int32_t ES2Renderer::set_video_rect_locked(const PW_RECT* dst, const PW_RECT* src) {
    // A direct call replaces an update still pending. apply_pending_rect_locked lowers the flag
    // before it comes here, so its own rectangles do not take this branch.
    if (need_update_rect && src) {
        new_video_src_rect = *src;
        need_update_rect = 0;
    }
    int32_t status = kStatusUnchanged;
    bool rebuilt = false;
    // A rebuild needs two usable rectangles and a change in at least one. Otherwise the textures
    // stay, and only the size mode is applied again below.
    if (dst && src && !pw_rect_is_empty(dst) && !pw_rect_is_empty(src) &&
        (!pw_rect_equal(dst, &video_rect) || !pw_rect_equal(src, &video_src_rect))) {
        video_rect = *dst;
        video_src_rect = *src;
        const int32_t dw = rectWidth(*dst), dh = rectHeight(*dst);
        const int32_t sw = rectWidth(*src), sh = rectHeight(*src);
        glViewport(dst->left, dst->top, dw, dh);
        const float kx = static_cast<float>(dw) / static_cast<float>(sw);
        const float ky = static_cast<float>(dh) / static_cast<float>(sh);
        float s;
        // Picks the smaller scale, so the whole picture fits, comparing by cross products to avoid
        // rounding. A 640x360 source in a 320x480 destination compares 115200 with 307200: the
        // width limits, s is 0.5 and vec_ratio is 0.5 / 1.333 = 0.375. Equal shapes take the other
        // branch with vec_ratio 1.
        if (static_cast<int64_t>(dw) * sh < static_cast<int64_t>(sw) * dh) {
            s = kx;
            vec_ratio = kx / ky;
            wide = true;
        } else {
            s = ky;
            vec_ratio = ky / kx;
            wide = false;
        }
        // Truncated; the small addend keeps a whole result whole despite the
        // float scale (480 / (2/3) is 720, not 719).
        sub_img_width = static_cast<int32_t>(std::min(static_cast<double>(dw) / s + 1e-3, 1e9));
        // These sizes are the destination measured in source pixels: 320x480 at scale 0.5 gives
        // 640x960, so a 640x360 picture leaves 600 rows for bars. The cap of 1e9 keeps the
        // conversion within 32 bits.
        sub_img_height = static_cast<int32_t>(std::min(static_cast<double>(dh) / s + 1e-3, 1e9));
        g_magnify_ratio = s;
        const int32_t format = FZPlayerBridge::outputPixelFormat();
        status = rebuild_textures(format);
        rebuilt = true;
        // A rebuild deletes the picture textures but leaves the overlay textures, so an existing
        // logo is kept here.
        if (!logo_texture) install_placeholder_logo_locked();
    }
    apply_size_mode_after_setup(rebuilt);
    return status;
}

// Makes the program and black picture textures for the current sub-image size and the given
// format. built_pix_fmt drops to -1 early and is set again only at the end, so after any early
// return draw_picture_locked refuses pictures.
int32_t ES2Renderer::rebuild_textures(int32_t format) {
    GLint maxTexture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    // The two extra texels leave room for a border around the picture. A sub-image of 640x960 asks
    // for 642 and 962, and both become 1024.
    texture_size_x = powerOfTwoAtLeast(int64_t{sub_img_width} + 2, maxTexture);
    texture_size_y = powerOfTwoAtLeast(int64_t{sub_img_height} + 2, maxTexture);
    texture_size_x_real = powerOfTwoAtLeast(int64_t{sub_img_width} + 2, maxTexture);
    picture_linesize_y = picture_linesize_u = picture_linesize_v = sub_img_width + 2;
    delete_picture_textures();
    picture_shown = false;
    built_pix_fmt = -1;
    if (!texture_size_x || !texture_size_y) {
        // A geometry whose textures GL cannot hold: nothing is shown until
        // the next rebuild.
        sprite_tex_x = sprite_tex_y = 0;
        return PW_ERR_OUT_OF_MEMORY;
    }
    // The share of the texture that the sub-image takes: 640 / 1024 = 0.625 across and 960 / 1024
    // = 0.9375 down.
    sprite_tex_x = static_cast<float>(sub_img_width) / static_cast<float>(texture_size_x);
    sprite_tex_y = static_cast<float>(sub_img_height) / static_cast<float>(texture_size_y);

    // Has to be settled before loadShaders, which chooses the fragment shader from it.
    yuv_ctx.use_yuv = (format == VIDEO_PIX_FMT_YUV420P || format == VIDEO_PIX_FMT_NV12) ? 1 : 0;
    if (program) glDeleteProgram(program);
    program = 0;
    loadShaders();
    glUseProgram(program);
    bindAttributesAndSamplers();

    // Four bytes a texel is what the RGBA texture needs. The YUV planes need less, so one buffer
    // of this size can fill them one after another.
    const size_t fillBytes = static_cast<size_t>(texture_size_x_real) * texture_size_y * 4;
    if (yuv_ctx.use_yuv) {
        yuv_ctx.uv_pix_type = format == VIDEO_PIX_FMT_NV12 ? GL_LUMINANCE_ALPHA : GL_ALPHA;
        void* fill = nullptr;
        const int32_t rc = pw_malloc(fillBytes, &fill);
        if (rc != 0) return rc;
        yuv_ctx.yuvTextureBuf = static_cast<uint8_t*>(fill);
        // A two-plane picture needs no V texture: its interleaved plane is
        // one texture.
        const int planes = format == VIDEO_PIX_FMT_NV12 ? 2 : 3;
        glGenTextures(planes, yuv_ctx.yuvTexture);
        const char* names[3] = {"txture_y", "txture_u", "txture_v"};
        for (int i = 0; i < 3; ++i) {
            yuv_ctx.uniform_yuv[i] = glGetUniformLocation(program, names[i]);
            glUniform1i(yuv_ctx.uniform_yuv[i], kUnitY + i);
        }
        // At 1 the shader takes U and V from the luminance and alpha of the second texture; at 0
        // it takes them from two separate alpha textures.
        glUniform1f(glGetUniformLocation(program, "two_plane"), planes == 2 ? 1.0f : 0.0f);
        // Rows are packed without padding. The default alignment of 4 would misread rows whose
        // byte length is not a multiple of four.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int i = 0; i < planes; ++i) {
            const bool luma = i == 0;
            const GLenum type = luma ? GL_ALPHA : yuv_ctx.uv_pix_type;
            // Chroma planes have half the width and half the height of the luma plane.
            const int w = luma ? texture_size_x_real : texture_size_x_real / 2;
            const int h = luma ? texture_size_y : texture_size_y / 2;
            // Luma and chroma have different black levels, so the buffer is filled again for each
            // plane. In the shader 16 / 255 - 0.0625 and 127 / 255 - 0.5 both come out close to
            // zero.
            pw_memset(yuv_ctx.yuvTextureBuf, luma ? kBlackY : kBlackUV, static_cast<uint32_t>(fillBytes));
            glActiveTexture(GL_TEXTURE0 + kUnitY + i);
            glBindTexture(GL_TEXTURE_2D, yuv_ctx.yuvTexture[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexImage2D(GL_TEXTURE_2D, 0, type, w, h, 0, type, GL_UNSIGNED_BYTE, yuv_ctx.yuvTextureBuf);
        }
        pw_free(yuv_ctx.yuvTextureBuf);
        yuv_ctx.yuvTextureBuf = nullptr;
        // The bounds against which draw_picture_locked checks an upload.
        yuv_ctx.raw_yuv_width = texture_size_x_real;
        yuv_ctx.raw_yuv_height = texture_size_y;
    } else {
        void* zero = nullptr;
        const int32_t rc = pw_malloc(fillBytes, &zero);
        if (rc != 0) return rc;
        pw_memset(zero, 0, static_cast<uint32_t>(fillBytes));
        glGenTextures(1, &spriteTexture);
        glActiveTexture(GL_TEXTURE0 + kUnitPicture);
        glBindTexture(GL_TEXTURE_2D, spriteTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, texture_size_x_real, texture_size_y, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     zero);
        pw_free(zero);
    }
    full_coordinates();
    built_pix_fmt = format;
    return kStatusOk;
}

// Clears each name after deleting it, so a second call does nothing more. The logo, subtitle and
// blank textures are left alone.
void ES2Renderer::delete_picture_textures() {
    if (spriteTexture) glDeleteTextures(1, &spriteTexture);
    spriteTexture = 0;
    for (GLuint& t : yuv_ctx.yuvTexture) {
        if (t) glDeleteTextures(1, &t);
        t = 0;
    }
    pw_free(yuv_ctx.yuvTextureBuf);
    yuv_ctx.yuvTextureBuf = nullptr;
    pw_free(sub_rgb);
    sub_rgb = nullptr;
    yuv_ctx.raw_yuv_width = yuv_ctx.raw_yuv_height = 0;
}

// Shows the whole sub-image, bars included, and none of the unused rest of the texture.
void ES2Renderer::full_coordinates() { setQuad(spriteTexcoords, 0, 0, sprite_tex_x, sprite_tex_y); }

// Keeps the centre of the sub-image and shows the fraction r of each side. With 0.625, 0.9375 and
// r = 0.375 in a 1024 texture, the columns run from 200 to 440 and the rows from 300 to 660:
// exactly the 360 picture rows, with the sides cut off.
void ES2Renderer::crop_with(float r) {
    const float tx = sprite_tex_x, ty = sprite_tex_y;
    setQuad(spriteTexcoords, (tx - tx * r) / 2, (ty - ty * r) / 2, (tx + tx * r) / 2, (ty + ty * r) / 2);
}

// Sets the coordinates after a geometry call. Mode 2 crops by the scale itself, giving one source
// pixel per destination pixel: 0.5 of 640x960 is 320x480. Mode 1 crops until the bars are gone.
void ES2Renderer::apply_size_mode_after_setup(bool rebuilt) {
    if (size_mode == 2) {
        crop_with(g_magnify_ratio);
    } else if (size_mode == 1) {
        crop_with(vec_ratio);
    } else if (size_mode == 0) {
        // The whole sub-image is shown only when this call rebuilt the geometry and the width was
        // the limit. Otherwise the stored mode becomes 1, and get_size_mode reports that from then
        // on.
        if (rebuilt && wide) {
            full_coordinates();
        } else {
            crop_with(vec_ratio);
            size_mode = 1;
        }
    }
}

// Only the coordinate array changes, so the lock is enough and no context is needed; the new view
// appears at the next draw. A mode other than 0, 1 or 2 is stored but leaves the coordinates as
// they were.
std::optional<int32_t> ES2Renderer::set_size_mode(int32_t mode) {
    std::lock_guard<std::mutex> lock(render_lock);
    if (mode == size_mode) return 0;
    size_mode = mode;
    if (mode == 2) {
        crop_with(g_magnify_ratio);
    } else if (mode == 1) {
        crop_with(vec_ratio);
    } else if (mode == 0) {
        full_coordinates();
    }
    return 0;
}

std::optional<int32_t> ES2Renderer::get_size_mode() {
    std::lock_guard<std::mutex> lock(render_lock);
    return size_mode;
}

// Records the rectangles even if the context cannot be made current. They then stay pending until
// a later update, resizeFromLayer or clear_video_view applies them.
std::optional<int32_t> ES2Renderer::update_video_rect(const PW_RECT* dst, const PW_RECT* src) {
    if (!dst || !src) return 0;
    GLScope scope(*this);
    need_update_rect = 0;
    new_video_rect = *dst;
    new_video_src_rect = *src;
    need_update_rect = 1;
    // Applied here, by the main thread, under the lock: the render thread
    // never waits for the main thread and draws with the geometry in force.
    if (scope.current()) apply_pending_rect_locked();
    return 0;
}

void ES2Renderer::apply_pending_rect_locked() {
    if (!need_update_rect) return;
    // Copied, and the flag lowered, before the call below, because set_video_rect_locked treats a
    // raised flag as an older update to be replaced.
    const PW_RECT dst = new_video_rect, src = new_video_src_rect;
    need_update_rect = 0;
    set_video_rect_locked(&dst, &src);
    // This runs even when a logo exists, so an applied update swaps the logo's pixels for
    // transparent ones while keeping its rectangle. The logo has to be set again to be seen.
    install_placeholder_logo_locked();
    // Tried again at the next main-thread call.
    if (!logo_texture) need_update_rect = 1;
}

// ------------------------------------------------------------- overlays --

void ES2Renderer::install_placeholder_logo_locked() {
    uint8_t clear[kPlaceholderLogoSide * kPlaceholderLogoSide * 4] = {};
    PW_RECT rect = video_logo_rect;
    // Before any logo has a usable rectangle, a 16x16 one just inside the corner stands in,
    // matching the placeholder's own size.
    if (!logo_texture && pw_rect_is_empty(&rect)) rect = PW_RECT{1, 1, 17, 17};
    const PW_SIZE size{kPlaceholderLogoSide, kPlaceholderLogoSide};
    set_overlay_locked(true, &rect, clear, &size);
}

std::optional<int32_t> ES2Renderer::set_video_logo(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size) {
    GLScope scope(*this);
    if (!scope.current()) return 0;
    return set_overlay_locked(true, rect, buffer, size);
}

std::optional<int32_t> ES2Renderer::set_video_subtitle(const PW_RECT* rect, const uint8_t* buffer,
                                                       const PW_SIZE* size) {
    GLScope scope(*this);
    if (!scope.current()) return 0;
    return set_overlay_locked(false, rect, buffer, size);
}

// Copies an overlay into a fresh texture and computes where it appears. For a logo the result is 1
// when a logo texture is in place after the size checks, also if this picture could not replace
// it; for a subtitle it is 0 or the allocation's error. Missing data or a side outside 1 to 4096
// changes nothing and gives 0.
int32_t ES2Renderer::set_overlay_locked(bool logo, const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size) {
    if (!rect || !buffer || !size || size->x <= 0 || size->y <= 0 || size->x > 4096 || size->y > 4096) return 0;
    if (logo) {
        video_logo_rect = *rect;
        video_logo_buffer = buffer;
        video_logo_size = *size;
    } else {
        subtitle_width = size->x;
        subtitle_height = size->y;
    }
    // Clamped at zero for a reversed video rectangle.
    const int64_t dw = std::max<int64_t>(rectWidth(video_rect), 0);
    const int64_t dh = std::max<int64_t>(rectHeight(video_rect), 0);
    // Each side doubles until it holds the overlay with a texel to spare at both ends and is at
    // least half the destination. A 100x40 overlay on a 640x360 destination gets 512x256.
    int64_t tw = 16, th = 16;
    while (tw < size->x + 2 || tw * 2 < dw) tw *= 2;
    while (th < size->y + 2 || th * 2 < dh) th *= 2;
    GLint maxTexture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    // Nothing has been deleted yet at this point, so the previous texture goes on being shown.
    if (tw > maxTexture || th > maxTexture) return logo ? (logo_texture ? 1 : 0) : 0;
    const size_t bytes = static_cast<size_t>(tw) * th * 4;
    void* zero = nullptr;
    const int32_t rc = pw_malloc(bytes, &zero);
    if (rc != 0) return logo ? (logo_texture ? 1 : 0) : rc;
    // The texels around the overlay must be transparent, since the whole texture is blended over
    // the picture.
    pw_memset(zero, 0, static_cast<uint32_t>(bytes));
    GLuint& texture = logo ? logo_texture : subtitle_texture;
    if (texture) glDeleteTextures(1, &texture);
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0 + (logo ? kUnitLogo : kUnitSubtitle));
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The coordinates run past the texture wherever the overlay does not lie. Clamping repeats the
    // transparent border there, while the default wrap mode would tile the overlay over the
    // picture.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(tw), static_cast<GLsizei>(th), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, zero);
    pw_free(zero);
    // The offset of one texel leaves the transparent border that clamping relies on.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, size->x, size->y, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    if (!logo) {
        subtitle_tex_w = static_cast<int32_t>(tw);
        subtitle_tex_h = static_cast<int32_t>(th);
    }
    const float rw = static_cast<float>(rectWidth(*rect)), rh = static_cast<float>(rectHeight(*rect));
    const float lw = static_cast<float>(size->x) * static_cast<float>(tw);
    const float lh = static_cast<float>(size->y) * static_cast<float>(th);
    // The overlay shares the picture's quad, so it is placed by coordinates outside 0 to 1. With a
    // 100-wide overlay in a 100-wide rectangle at left 20 and a 512 texture, the left edge gets
    // -20 / 512, and the coordinate reaches 0 at pixel 20.
    const float left = rect->left < 1 ? 0.f : -(rw * static_cast<float>(rect->left)) / lw;
    const float top = rect->top < 1 ? 0.f : -(rh * static_cast<float>(rect->top)) / lh;
    const float right = rw * (static_cast<float>(dw) - static_cast<float>(rect->left)) / lw;
    const float bottom = rh * (static_cast<float>(dh) - static_cast<float>(rect->top)) / lh;
    setQuad(logo ? logoTexcoords : subtitleTexcoords, left, top, right, bottom);
    return logo ? 1 : 0;
}

// Replaces the pixels of the current subtitle and redraws at once. set_video_subtitle must have
// made the texture, and rgba must hold width times height times four bytes of the size given
// there.
std::optional<int32_t> ES2Renderer::render_subtitle_pic(const uint8_t* rgba) {
    GLScope scope(*this);
    if (!scope.current() || !rgba || !subtitle_texture) return 0;
    glActiveTexture(GL_TEXTURE0 + kUnitSubtitle);
    glBindTexture(GL_TEXTURE_2D, subtitle_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, subtitle_width, subtitle_height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    draw_and_present_locked();
    return 0;
}

// -------------------------------------------------------------- drawing --

std::optional<int32_t> ES2Renderer::render_buffer(const uint8_t* data, int32_t h, int32_t y, int32_t u, int32_t v) {
    GLScope scope(*this);
    if (!scope.current()) return 0;
    // The length -1 means unknown and turns off the length comparisons, so data must hold all the
    // rows that h and the strides imply.
    return draw_picture_locked(data, -1, h, y, u, v);
}

std::optional<int32_t> ES2Renderer::render_video(const uint8_t* data, int32_t buffer_len, int32_t h, int32_t y,
                                                 int32_t u, int32_t v) {
    if (!data || buffer_len <= 0) return 0;
    GLScope scope(*this);
    if (!scope.current()) return 0;
    return draw_picture_locked(data, buffer_len, h, y, u, v);
}

// Uploads one picture and presents it. The result is 0 whether or not anything was drawn;
// pictures_drawn goes up only when it was.
int32_t ES2Renderer::draw_picture_locked(const uint8_t* data, int64_t buffer_len, int32_t h, int32_t y, int32_t u,
                                         int32_t v) {
    if (!data || !program || h <= 0 || y <= 0) return 0;
    const int64_t sw = rectWidth(video_src_rect), sh = rectHeight(video_src_rect);
    const int32_t format = FZPlayerBridge::outputPixelFormat();
    // Textures made for another format would be read wrongly: wait for the
    // geometry of the new format.
    if (built_pix_fmt < 0 || format != built_pix_fmt) return 0;
    const bool nv12 = format == VIDEO_PIX_FMT_NV12;
    // For NV12, u is the byte length of an interleaved row, and two bytes make a texel: 640 bytes
    // are 320 texels.
    const int64_t lsY = y, lsU = nv12 ? u / 2 : u, lsV = nv12 ? u / 2 : v;
    // Centres the source in the sub-image: 360 rows within 960 start at row 300, which leaves
    // equal bars above and below.
    const int64_t x0 = std::max<int64_t>((sub_img_width - sw) / 2, 0);
    const int64_t y0 = std::max<int64_t>((sub_img_height - sh) / 2, 0);

    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    uint64_t uploaded = 0;
    if (yuv_ctx.use_yuv) {
        if (lsU <= 0 || (!nv12 && lsV <= 0)) return 0;
        const int64_t rowsUV = h / 2;
        // The planes lie one after another, and their starts follow from the source rectangle's
        // height. With 640x360 and strides 640, 320 and 320, U starts at byte 230400, V at 288000,
        // and the data ends at 345600.
        const int64_t planeY = lsY * sh;
        // Two-plane: the interleaved plane, lsU texels of two bytes a row.
        const int64_t uvBytesPerTexel = nv12 ? 2 : 1;
        const int64_t uStart = planeY;
        const int64_t vStart = nv12 ? planeY : planeY + sh * lsU / 2;
        const int64_t uEnd = uStart + rowsUV * lsU * uvBytesPerTexel;
        const int64_t vEnd = nv12 ? uEnd : vStart + rowsUV * lsV;
        // The furthest byte read from any plane, whichever that is. A picture too short for it is
        // dropped before any upload.
        const int64_t need = std::max({lsY * h, uEnd, vEnd});
        if (buffer_len >= 0 && need > buffer_len) return 0;
        // At least two luma texels and one chroma texel stay free, so a black border remains even
        // when the picture fills the sub-image. Two to one keeps the planes aligned at their
        // different resolutions.
        const int64_t yx = std::max<int64_t>(x0, 2), yy = std::max<int64_t>(y0, 2);
        const int64_t cx = std::max<int64_t>(x0 / 2, 1), cy = std::max<int64_t>(y0 / 2, 1);
        const int64_t texW = yuv_ctx.raw_yuv_width, texH = yuv_ctx.raw_yuv_height;
        // GL would reject an upload past the texture's edge, so the picture is dropped first. In
        // the running example 2 + 640 and 300 + 360 fit 1024, and 1 + 320 and 150 + 180 fit 512.
        if (yx + lsY > texW || yy + h > texH || cx + std::max(lsU, lsV) > texW / 2 || cy + rowsUV > texH / 2) {
            return 0;
        }
        const char* names[3] = {"txture_y", "txture_u", "txture_v"};
        for (int i = 0; i < 3; ++i) {
            yuv_ctx.uniform_yuv[i] = glGetUniformLocation(program, names[i]);
            glUniform1i(yuv_ctx.uniform_yuv[i], kUnitY + i);
        }
        glUseProgram(program);
        glActiveTexture(GL_TEXTURE0 + kUnitY);
        glBindTexture(GL_TEXTURE_2D, yuv_ctx.yuvTexture[0]);
        // The full stride is uploaded, padding included: ES 2 has no unpack setting for a row
        // length that differs from the width.
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(yx), static_cast<GLint>(yy), static_cast<GLsizei>(lsY), h,
                        GL_ALPHA, GL_UNSIGNED_BYTE, data);
        const GLenum uvType = yuv_ctx.uv_pix_type;
        glActiveTexture(GL_TEXTURE0 + kUnitU);
        glBindTexture(GL_TEXTURE_2D, yuv_ctx.yuvTexture[1]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(cx), static_cast<GLint>(cy), static_cast<GLsizei>(lsU),
                        static_cast<GLsizei>(rowsUV), uvType, GL_UNSIGNED_BYTE, data + uStart);
        glActiveTexture(GL_TEXTURE0 + kUnitV);
        glBindTexture(GL_TEXTURE_2D, yuv_ctx.yuvTexture[2]);
        // A two-plane picture has no third texture; its V values arrived with the interleaved
        // plane, and the shader gives the V sampler no weight.
        if (!nv12) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(cx), static_cast<GLint>(cy), static_cast<GLsizei>(lsV),
                            static_cast<GLsizei>(rowsUV), uvType, GL_UNSIGNED_BYTE, data + vStart);
        }
        upload_y_x = static_cast<int32_t>(yx);
        upload_y_y = static_cast<int32_t>(yy);
        upload_uv_x = static_cast<int32_t>(cx);
        upload_uv_y = static_cast<int32_t>(cy);
        uploaded = static_cast<uint64_t>(lsY * h + (nv12 ? lsU * 2 : lsU + lsV) * rowsUV);
    } else {
        // RGBA rows are taken as tightly packed at the source rectangle's width; the stride y
        // plays no part here. 640x360 needs 921600 bytes.
        const int64_t need = sw * sh * 4;
        if (sw <= 0 || sh <= 0 || (buffer_len >= 0 && need > buffer_len)) return 0;
        const int64_t px = std::max<int64_t>(x0, 1), py = std::max<int64_t>(y0, 1);
        if (px + sw > texture_size_x_real || py + sh > texture_size_y) return 0;
        glUniform1i(uniforms[UNIFORM_PICTURE], kUnitPicture);
        glUniform1i(uniforms[UNIFORM_LOGO], kUnitLogo);
        glActiveTexture(GL_TEXTURE0 + kUnitPicture);
        glBindTexture(GL_TEXTURE_2D, spriteTexture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(px), static_cast<GLint>(py), static_cast<GLsizei>(sw),
                        static_cast<GLsizei>(sh), GL_RGBA, GL_UNSIGNED_BYTE, data);
        upload_y_x = upload_uv_x = static_cast<int32_t>(px);
        upload_y_y = upload_uv_y = static_cast<int32_t>(py);
        uploaded = static_cast<uint64_t>(need);
    }
    picture_linesize_y = y;
    picture_linesize_u = static_cast<int32_t>(lsU);
    picture_linesize_v = static_cast<int32_t>(lsV);
    bytes_uploaded_last = uploaded;
    draw_and_present_locked();
    // Set only after a picture has really been uploaded, which lets refresh_video redraw it from
    // the textures.
    picture_shown = true;
    ++pictures_drawn;
    return 0;
}

// Draws whatever the textures and coordinates now hold, so the picture, subtitle and refresh paths
// all end here. The caller holds the scope.
void ES2Renderer::draw_and_present_locked() {
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    // Covers the whole renderbuffer, replacing the viewport that a geometry change leaves behind.
    glViewport(0, 0, backingWidth, backingHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The overlays that are not set show the transparent stand-in.
    glActiveTexture(GL_TEXTURE0 + kUnitLogo);
    glBindTexture(GL_TEXTURE_2D, logo_texture ? logo_texture : blank_texture);
    glActiveTexture(GL_TEXTURE0 + kUnitSubtitle);
    glBindTexture(GL_TEXTURE_2D, subtitle_texture ? subtitle_texture : blank_texture);
    glUseProgram(program);
    // Without a program the cleared black frame is still presented.
    if (program) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // presentRenderbuffer shows the renderbuffer bound at the time, so this one is bound first.
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
    context->presentRenderbuffer(GL_RENDERBUFFER);
}

// Redraws the last picture without new data, for instance to show a changed size mode. After a
// rebuild it does nothing until another picture has been drawn.
std::optional<int32_t> ES2Renderer::refresh_video() {
    GLScope scope(*this);
    if (!scope.current() || !picture_shown) return 0;
    draw_and_present_locked();
    return 0;
}

// Presents black but leaves picture_shown and the textures alone, so refresh_video can bring the
// last picture back unless the pending geometry applied here rebuilt them.
std::optional<int32_t> ES2Renderer::clear_video_view() {
    GLScope scope(*this);
    if (!scope.current()) return 0;
    apply_pending_rect_locked();
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
    glViewport(0, 0, backingWidth, backingHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer);
    context->presentRenderbuffer(GL_RENDERBUFFER);
    return 0;
}

ES2Renderer::Geometry ES2Renderer::geometry() const {
    // Copying everything under one lock keeps the values consistent with each other. No GL is
    // called, so the context need not be current.
    std::lock_guard<std::mutex> lock(render_lock);
    Geometry g{};
    g.video_rect = video_rect;
    g.video_src_rect = video_src_rect;
    g.wide = wide;
    g.g_magnify_ratio = g_magnify_ratio;
    g.vec_ratio = vec_ratio;
    g.sub_img_width = sub_img_width;
    g.sub_img_height = sub_img_height;
    g.texture_size_x = texture_size_x;
    g.texture_size_y = texture_size_y;
    g.texture_size_x_real = texture_size_x_real;
    g.sprite_tex_x = sprite_tex_x;
    g.sprite_tex_y = sprite_tex_y;
    std::memcpy(g.spriteTexcoords, spriteTexcoords, sizeof g.spriteTexcoords);
    g.size_mode = size_mode;
    g.need_update_rect = need_update_rect;
    g.use_yuv = yuv_ctx.use_yuv != 0;
    g.uv_pix_type = yuv_ctx.uv_pix_type;
    g.backingWidth = backingWidth;
    g.backingHeight = backingHeight;
    g.upload_y_x = upload_y_x;
    g.upload_y_y = upload_y_y;
    g.upload_uv_x = upload_uv_x;
    g.upload_uv_y = upload_uv_y;
    g.pictures_drawn = pictures_drawn;
    g.bytes_uploaded_last = bytes_uploaded_last;
    return g;
}
