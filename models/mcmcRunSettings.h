#pragma once

#include <cstdint>
#include <string>

/// The numbers a segmentation run starts with: filled by whoever starts the run (the Run
/// dialog, the document's run commands, the batch), read by the document's run operation, the
/// engine and the model-type selector. The fields without a default (image size, colour flag,
/// .seg size) are filled by every caller before use.
class mcmcRunSettings {
public:
    mcmcRunSettings() = default;
    virtual ~mcmcRunSettings() = default;
    mcmcRunSettings(const mcmcRunSettings&) = default;
    mcmcRunSettings& operator=(const mcmcRunSettings&) = default;

    /// Drops the current name; a non-null text becomes the new (owned) name, null leaves none.
    virtual void SetName(const char* s);
    /// The stored layer's path; null when there is none.
    const char* Name() const { return has_name ? name.c_str() : nullptr; }

    /// Image height and width; only the Run dialog's temperature display reads them.
    std::int32_t image_height = 0;
    std::int32_t image_width = 0;
    std::int32_t step_from = 0;
    /// The run stops before this step.
    std::int32_t step_to = 6000;
    /// Weight of the region-size prior; four times this on colour images.
    double scale = 3.0;
    bool save_seg = true;
    bool color_image = false;
    bool texture_model = false;
    /// The .seg file is written at the image's size; otherwise at seg_height x seg_width.
    bool same_size = true;
    std::int32_t seg_height = 0;
    std::int32_t seg_width = 0;
    /// Start from the layer stored in the file `name`.
    bool load_partition = false;

private:
    std::string name;
    bool has_name = false;
};

/// The sampler's fixed weights, entries 0..9: the selection weights of the moves split (0),
/// merge (1), sibling split (2), sibling merge and clustering merge (3), model switch (4),
/// boundary diffusion (5) and clustering split (6); the clustering merge kernel's own entry
/// (7), which the move selection does not use; the weights of the values 1 (8) and 2 (9) in
/// the split kernel's two-valued proposal tables. Copied by value, never changed.
struct mcmcParams {
    static constexpr int kCount = 10;
    double value[kCount] = {0.204, 0.324, 0.036, 0.035, 0.15, 0.03, 0.25, 0.1, 0.9, 0.1};

    double operator[](int i) const { return value[i]; }
};
