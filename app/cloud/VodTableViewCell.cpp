/*
 * Draws one row of the list from a record and supplies its screenshot. A cell asks
 * VodScreenshotLoader for an address; the loader answers from memory or starts a detached thread
 * that fetches the bytes and checks the declared picture size. The result returns to the main run
 * loop, where it is decoded, stored and handed to the callers waiting for that address. The
 * loader's maps belong to the main thread and have no lock; only the count of running transfers is
 * atomic. A cell remembers the address it wants, which lets it ignore answers that come after it
 * was reused.
 */
#include "cloud/VodTableViewCell.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <utility>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/FZAppData.h"
#include "core/FZVodData.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/UILabel_FZ.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/UIView_x.h"
#include "ui/NSBundle.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

namespace {

std::shared_ptr<UIColor> rgb(int r, int g, int b, double a = 1) {
    return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, a);
}

// The clear background lets whatever lies under the label show through, such as the dark strip
// behind the duration.
std::shared_ptr<UILabel> label(CGRect frame, float fontSize, const std::shared_ptr<UIColor>& colour) {
    auto l = std::make_shared<UILabel>(frame);
    l->setBackgroundColor(UIColor::clearColor());
    l->setFont(UIFont::systemFontOfSize(fontSize));
    l->setTextColor(colour);
    return l;
}

// The picture area at the left of the row and the duration at its corner.
constexpr CGRect kThumbFrame{{10, 9}, {84, 58}};
// Shares the picture's lower right corner: 44 + 50 = 10 + 84 = 94 across and 51 + 16 = 9 + 58 = 67
// down.
constexpr CGRect kDurationFrame{{44, 51}, {50, 16}};
// Seconds a screenshot transfer may take.
constexpr long kFetchTimeoutSeconds = 20;
// Pictures kept in memory.
constexpr size_t kCacheLimit = 200;
// The largest picture decoded, in pixels: a small body may declare a huge
// picture.
constexpr uint64_t kMaxPixels = 2048 * 2048;

// ---- screenshot transfers ----

struct LoaderState {
    // Main thread only.
    std::map<std::string, std::shared_ptr<UIImage>> pictures;
    // The keys of pictures, oldest first. Eviction follows this order, so it goes by age and not
    // by last use.
    std::vector<std::string> order;
    // Addresses whose transfer or decoding failed; load answers null for them without a new
    // attempt until clearCache.
    std::set<std::string> failed;
    // Callbacks by address while its transfer runs. An entry here means that a thread is already
    // under way.
    std::map<std::string, std::vector<VodScreenshotLoader::Done>> waiting;
};

// Allocated once and never deleted, so work that reaches the main loop during exit does not meet a
// destroyed object.
LoaderState& state() {
    static LoaderState* s = new LoaderState;
    return *s;
}

// Counts transfers from before their thread starts until their callbacks have run; waitUntilIdle
// waits for 0.
std::atomic<int>& running() {
    static std::atomic<int> n{0};
    return n;
}

struct Body {
    std::vector<uint8_t> bytes;
    bool tooLong = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    // Checks the bytes really received, as a server need not announce a length. Returning 0 for a
    // non-empty chunk makes curl stop the transfer with a write error.
    if (body->bytes.size() + n > VodScreenshotLoader::kMaxBytes) {
        body->tooLong = true;
        return 0;
    }
    body->bytes.insert(body->bytes.end(), data, data + n);
    return n;
}

// The body of a successful transfer; nothing on any failure.
std::optional<std::vector<uint8_t>> fetch(const std::string& address) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    Body body;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    // Both lists are needed: the first covers the address itself, the second the redirects, of
    // which at most three are followed.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    // Keeps curl from using signals for timeouts, which must not happen in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
    // Ends the transfer early when the announced length is already over the limit; onBody handles
    // the rest.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(VodScreenshotLoader::kMaxBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // curl reports CURLE_OK for a 404 as well, so the status is tested separately. An empty body
    // counts as a failure too.
    if (rc != CURLE_OK || body.tooLong || status < 200 || status >= 300 || body.bytes.empty()) return std::nullopt;
    return std::move(body.bytes);
}

// Reads the highest byte first: 0x01 0x40 gives 1 * 256 + 64 = 320. The caller must make sure that
// all the bytes lie inside b, and four is the most that fits.
uint32_t bigEndian(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

// The width and height that a PNG, JPEG or GIF declares; nothing for any
// other or a truncated header.
std::optional<std::pair<uint32_t, uint32_t>> declaredSize(const std::vector<uint8_t>& b) {
    static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // After the 8-byte signature come a 4-byte length and the name IHDR at 12, then width at 16
    // and height at 20, so 24 bytes are enough.
    if (b.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), b.begin()) &&
        std::equal(b.begin() + 12, b.begin() + 16, "IHDR"))
        return std::pair{bigEndian(b, 16, 4), bigEndian(b, 20, 4)};
    if (b.size() >= 10 &&
        (std::equal(b.begin(), b.begin() + 6, "GIF87a") || std::equal(b.begin(), b.begin() + 6, "GIF89a")))
        return std::pair{uint32_t(b[6] | (b[7] << 8)), uint32_t(b[8] | (b[9] << 8))};
    if (b.size() >= 4 && b[0] == 0xff && b[1] == 0xd8) {
        // The frame header (SOF0..SOF15 but DHT, JPG and DAC) after the
        // segments before it.
        size_t at = 2;
        // Four bytes are needed for each step: 0xff, the marker and a two-byte length.
        while (at + 4 <= b.size()) {
            if (b[at] != 0xff) return std::nullopt;
            const uint8_t marker = b[at + 1];
            // Extra 0xff bytes may pad the space before a marker; move on by one and look again.
            if (marker == 0xff) {
                ++at;
                continue;
            }
            const size_t length = bigEndian(b, at + 2, 2);
            // The length counts its own two bytes, so a smaller value means a broken segment.
            if (length < 2) return std::nullopt;
            if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
                // Height lies at offset 5 and width at 7, after the length and one precision byte,
                // so the read ends at offset 8 and needs nine bytes. The width goes first in the
                // pair.
                if (at + 9 > b.size()) return std::nullopt;
                return std::pair{bigEndian(b, at + 7, 2), bigEndian(b, at + 5, 2)};
            }
            // The two marker bytes are not part of the length: a segment at 2 with length 16 puts
            // the next one at 2 + 2 + 16 = 20.
            at += 2 + length;
        }
    }
    return std::nullopt;
}

// Whether the bytes may be decoded: a known format of a size worth drawing.
bool decodable(const std::vector<uint8_t>& bytes) {
    const auto size = declaredSize(bytes);
    // The product is taken in 64 bits, because 65536 by 65536 would wrap to 0 in 32. The limit is
    // 4194304 pixels: 4096 by 1024 just passes. A side of zero is refused.
    return size && size->first > 0 && size->second > 0 &&
           static_cast<uint64_t>(size->first) * size->second <= kMaxPixels;
}

void finish(const std::string& address, const std::shared_ptr<UIImage>& image) {
    LoaderState& s = state();
    if (image) {
        // The address joins order only if it was new to pictures, which keeps the two in step. The
        // 201st picture pushes out the first.
        if (s.pictures.emplace(address, image).second) s.order.push_back(address);
        while (s.order.size() > kCacheLimit) {
            s.pictures.erase(s.order.front());
            s.order.erase(s.order.begin());
        }
    } else {
        s.failed.insert(address);
    }
    // The callbacks are moved out and the entry erased before any of them runs, since a callback
    // may call load again and change the map.
    auto waiting = std::move(s.waiting[address]);
    s.waiting.erase(address);
    for (auto& done : waiting)
        if (done) done(image);
}

}  // namespace

bool VodScreenshotLoader::fetchable(const std::string& address) {
    std::string scheme;
    const size_t colon = address.find("://");
    if (colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
    if (scheme != "http" && scheme != "https") return false;
    const size_t hostStart = colon + 3;
    const size_t hostEnd = address.find_first_of("/?#", hostStart);
    const std::string host =
        address.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (host.empty()) return false;
    // Spaces and control characters are refused anywhere in the address. The unsigned type
    // matters: as negative values, bytes above 0x7f would fall under the first test.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

std::shared_ptr<UIImage> VodScreenshotLoader::cached(const std::string& address) {
    auto it = state().pictures.find(address);
    return it == state().pictures.end() ? nullptr : it->second;
}

// Call on the main thread. The callback may run before load returns, for a cached, unusable or
// previously failed address; otherwise it runs later from the main run loop.
void VodScreenshotLoader::load(const std::string& address, Done done) {
    LoaderState& s = state();
    if (auto image = cached(address)) {
        if (done) done(image);
        return;
    }
    if (!fetchable(address) || s.failed.count(address) != 0) {
        if (done) done(nullptr);
        return;
    }
    auto& waiting = s.waiting[address];
    waiting.push_back(std::move(done));
    // Only the first caller for an address starts a thread. A second finds two entries here and
    // just waits for the same answer.
    if (waiting.size() > 1) return;
    ++running();
    std::thread([address] {
        std::optional<std::vector<uint8_t>> bytes = fetch(address);
        // Tested on the worker from the header alone, so an oversized picture never reaches the
        // decoder below.
        if (bytes && !decodable(*bytes)) bytes.reset();
        RunLoop::main().performOnMain([address, bytes = std::move(bytes)] {
            std::shared_ptr<UIImage> image = bytes ? UIImage::imageWithData(*bytes) : nullptr;
            finish(address, image);
            // Lowered after finish, so a count of 0 means the callbacks have run as well.
            --running();
        });
    }).detach();
}

bool VodScreenshotLoader::waitUntilIdle(double seconds) {
    // The main loop has to keep running during the wait, because the finishing step of each
    // transfer is queued on it.
    return RunLoop::main().runUntil([] { return running().load() == 0; }, seconds);
}

// Leaves waiting alone: transfers under way still answer their callers, and their results go into
// the emptied cache.
void VodScreenshotLoader::clearCache() {
    LoaderState& s = state();
    s.pictures.clear();
    s.order.clear();
    s.failed.clear();
}

// ---- the cell ----

void VodTableViewCell::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto c = std::make_shared<VodTableViewCell>();
        c->setFrame(CGRect{{0, 0}, {320, kRowHeight}});
        c->contentView()->setFrame(c->bounds());
        // Clipping hides what lies below the cell's current height; the delete button starts at y
        // 85 and appears only once the cell is taller than that.
        c->setClipsToBounds(true);
        c->contentView()->setClipsToBounds(true);
        c->thumbnailBackImgV = std::make_shared<UIImageView>(kThumbFrame);
        c->thumbnailBackImgV->setBackgroundColor(rgb(214, 214, 214));
        c->thumbnailImgV = std::make_shared<UIImageView>(kThumbFrame);
        c->thumbnailImgV->setBackgroundColor(UIColor::clearColor());
        c->thumbnailImgV->setContentMode(UIViewContentModeScaleAspectFill);
        c->thumbnailImgV->setClipsToBounds(true);
        c->fileDurationBackgroundV = std::make_shared<UIView>(kDurationFrame);
        c->fileDurationBackgroundV->setBackgroundColor(rgb(0, 0, 0, 0.6));
        c->fileDurationL = label(kDurationFrame, 10, UIColor::whiteColor());
        c->fileDurationL->setTextAlignment(NSTextAlignmentCenter);
        c->fileNameL = label(CGRect{{104, 12}, {168, kNameOneLineHeight}}, 14, rgb(40, 40, 40));
        c->fileNameL->setNumberOfLines(2);
        c->fileDateL = label(CGRect{{104, 52}, {168, 14}}, 11, rgb(128, 128, 128));
        c->stretchBtn = std::make_shared<UIButton>(CGRect{{276, 18}, {40, 40}});
        c->stretchBtn->setTitleColor(rgb(120, 120, 120), UIControlStateNormal);
        c->deleteBtn = std::make_shared<UIButton>(CGRect{{132, 85}, {56, 40}});
        c->deleteBtn->setTitle("删除", UIControlStateNormal);
        c->deleteBtn->setTitleColor(rgb(60, 60, 60), UIControlStateNormal);
        c->deleteBtn->setTitleColor(rgb(25, 112, 218), UIControlStateHighlighted);
        c->deleteBtn->titleLabel()->setFont(UIFont::systemFontOfSize(13));
        c->deleteBtn->setBackgroundColor(rgb(228, 228, 228));
        c->separateLine = std::make_shared<UIImageView>(CGRect{{0, kRowHeight - 1}, {320, 1}});
        c->separateLine->setBackgroundColor(rgb(214, 214, 214));
        // The order sets what lies on top: the screenshot covers its backing picture, and the
        // duration text its dark strip.
        for (const auto& v : std::vector<std::shared_ptr<UIView>>{
                 c->thumbnailBackImgV, c->thumbnailImgV, c->fileDurationBackgroundV, c->fileDurationL, c->fileNameL,
                 c->fileDateL, c->stretchBtn, c->deleteBtn, c->separateLine}) {
            c->contentView()->addSubview(v);
        }
        // Runs after the frame is set, because it sizes the selected background from bounds().
        c->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{c};
    });
}

std::shared_ptr<VodTableViewCell> VodTableViewCell::cellFromNib() {
    registerInterfaceFile();
    auto objects = NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<VodTableViewCell>(objects.front());
}

void VodTableViewCell::awakeFromNib() {
    contentView()->setBackgroundColor(rgb(241, 241, 241));
    auto selected = std::make_shared<UIView>(bounds());
    auto picture = std::make_shared<UIImageView>(CGRect{{0, 0}, {320, 77}});
    picture->setBackgroundColor(UIColor::clearColor());
    picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_76.png"));
    selected->addSubview(picture);
    setSelectedBackgroundView(selected);
}

void VodTableViewCell::modifyContentWithData(const std::shared_ptr<FZVodCellData>& data) {
    if (!data) return;
    std::string name = data->strFileName;
    // Works on a copy of the name, so the filter does not alter the record.
    if (auto app = qe_globalClassObject<FZAppData>(); app && app->bWebStringFilterEnable) {
        ValueArray tags;
        for (const auto& t : app->marWebStringToFilter) tags.emplace_back(t);
        name = NSString_FZ::filterWebString(name, tags);
    }
    // The hidden text label carries the name for the list's long-press tip.
    textLabel()->setHidden(true);
    textLabel()->setText(name);

    // A reused cell may still have the two-line height, so it goes back to one line before
    // fz_shrink looks at the new name; a true result gives it the second line.
    UIView_x::setHeight(*fileNameL, kNameOneLineHeight);
    fileNameL->setText(name);
    fileNameL->setUserInteractionEnabled(false);
    if (UILabel_FZ::fz_shrink(*fileNameL)) UIView_x::setHeight(*fileNameL, kNameTwoLinesHeight);

    thumbnailBackImgV->setHidden(false);
    thumbnailImgV->setHidden(false);
    // Clears the previous record's picture and address first. With the address empty, a late
    // answer for the old record is dropped even if the new one has no screenshot.
    thumbnailImgV->setImage(nullptr);
    shotAddress_.clear();
    if (data->bIsBt) {
        thumbnailBackImgV->setImage(UIImage::imageNamed("fileicon_big_bt.png"));
        thumbnailImgV->setHidden(true);
    } else {
        thumbnailBackImgV->setImage(UIImage::imageNamed("vod_thumback.png"));
        const std::string shot = data->strSmallShotUrl();
        if (shot.empty())
            thumbnailImgV->setHidden(true);
        else
            showScreenshot(shot);
    }

    fileDateL->setText(data->strPlayTime);

    const std::string duration = QECommonKits_FZ::formatTimeBySecond(data->iVideoTime);
    // A duration that formats to all zeros hides both the text and its strip.
    const bool none = duration == "00:00:00";
    fileDurationL->setHidden(none);
    fileDurationBackgroundV->setHidden(none);
    if (!none) fileDurationL->setText(duration);

    UIView_x::setBottom(*separateLine, UIView_x::height(*this));
}

void VodTableViewCell::showScreenshot(const std::string& address) {
    // Set before load, since load may answer at once and the callback compares against this field.
    shotAddress_ = address;
    if (auto image = VodScreenshotLoader::cached(address)) {
        thumbnailImgV->setImage(image);
        return;
    }
    // The weak pointer keeps a slow transfer from holding on to a cell that the table has let go.
    std::weak_ptr<VodTableViewCell> weak = std::static_pointer_cast<VodTableViewCell>(shared_from_this());
    VodScreenshotLoader::load(address, [weak, address](const std::shared_ptr<UIImage>& image) {
        auto self = weak.lock();
        // A reused cell that shows another record by now keeps its picture.
        if (!self || self->shotAddress_ != address) return;
        // Without a picture the image view is hidden, which leaves the backing picture visible.
        if (image)
            self->thumbnailImgV->setImage(image);
        else
            self->thumbnailImgV->setHidden(true);
    });
}

void VodTableViewCell::layoutSubviews() {
    UITableViewCell::layoutSubviews();
    // Keeps the line at the bottom edge when the row height changes. The test covers a layout that
    // runs before the builder has made the line.
    if (separateLine) UIView_x::setBottom(*separateLine, UIView_x::height(*contentView()));
}
