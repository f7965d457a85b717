// VodTableViewCell: one row of the cloud-play list and of a BitTorrent
// record's sub-file list: the (filtered) name, the last play time, the
// duration over the screenshot (or the BitTorrent icon), and, in the list,
// the stretch button and the delete button of the stretched row. Built from
// the interface file "VodTableViewCell" (also the reuse identifier); the
// screen that owns the table wires the buttons. Main thread.
//
// Screenshots: the addresses come from the service, so only http and https
// addresses are fetched, in the background, into memory and at most
// VodScreenshotLoader::kMaxBytes; a picture is drawn only when the bytes
// are a PNG, JPEG or GIF of at most 2048 by 2048 pixels' worth and decode.
// Pictures fetched are kept in memory by address.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ui/UITableViewCell.h"

class FZVodCellData;
class UIButton;
class UIImage;
class UIImageView;
class UILabel;
class UIView;

class VodTableViewCell : public UITableViewCell {
  public:
    static constexpr const char* kInterfaceFile = "VodTableViewCell";
    static constexpr float kRowHeight = 77;
    static constexpr float kNameOneLineHeight = 16;
    static constexpr float kNameTwoLinesHeight = 35;

    VodTableViewCell() : UITableViewCell(UITableViewCellStyleDefault, kInterfaceFile) {}

    // Registers the builder of "VodTableViewCell" with the bundles (idempotent).
    static void registerInterfaceFile();
    // A new cell from the interface file.
    static std::shared_ptr<VodTableViewCell> cellFromNib();

    // Grey background and the selected-row picture.
    void awakeFromNib();
    // Fills the cell from a record.
    void modifyContentWithData(const std::shared_ptr<FZVodCellData>& data);
    // Keeps the separator at the bottom when the row is taller (stretched).
    void layoutSubviews() override;

    // The address whose picture thumbnailImgV shows or waits for ("" none).
    const std::string& screenshotAddress() const { return shotAddress_; }

    // Outlets, set by the interface file.
    std::shared_ptr<UILabel> fileNameL;
    std::shared_ptr<UILabel> fileDateL;
    std::shared_ptr<UILabel> fileDurationL;
    std::shared_ptr<UIView> fileDurationBackgroundV;
    std::shared_ptr<UIImageView> thumbnailBackImgV;
    std::shared_ptr<UIImageView> thumbnailImgV;
    std::shared_ptr<UIButton> stretchBtn;
    std::shared_ptr<UIButton> deleteBtn;
    std::shared_ptr<UIImageView> separateLine;

  private:
    void showScreenshot(const std::string& address);

    std::string shotAddress_;
};

// Fetches the screenshots of the rows. Main thread, except the transfers.
class VodScreenshotLoader {
  public:
    // The largest picture fetched; a longer body is dropped.
    static constexpr size_t kMaxBytes = 2 * 1024 * 1024;
    using Done = std::function<void(const std::shared_ptr<UIImage>& image)>;

    // Whether the address may be fetched: http or https with a host.
    static bool fetchable(const std::string& address);
    // The picture kept for the address, if any.
    static std::shared_ptr<UIImage> cached(const std::string& address);
    // Fetches the address (once while a fetch of it is running) and calls
    // done on the main thread with the picture, or null when the address is
    // not fetchable, the transfer fails, the body is too long, declares too
    // large a picture or is no image.
    static void load(const std::string& address, Done done);
    // Waits, running the main loop, until no fetch is running (tests).
    static bool waitUntilIdle(double seconds);
    // Forgets the kept pictures and failures (tests).
    static void clearCache();
};
