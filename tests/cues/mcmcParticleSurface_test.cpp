#include "cues/PPMFile.h"
#include "cues/mcmcParticleSurface.h"
#include "numeric/zelt_Rand.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

/// Runs a test in a fresh temporary folder (the surfaces' pictures go to the current
/// folder); the previous folder is restored and the temporary one removed afterwards.
class InTemporaryFolder {
public:
    explicit InTemporaryFolder(const std::string& name)
        : m_previous(std::filesystem::current_path())
        , m_path(std::filesystem::temp_directory_path() /
                 ("tessel_particle_" + std::to_string(::getpid()) + "_" + name))
    {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
        std::filesystem::current_path(m_path);
    }
    ~InTemporaryFolder()
    {
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_path);
    }
    InTemporaryFolder(const InTemporaryFolder&) = delete;
    InTemporaryFolder& operator=(const InTemporaryFolder&) = delete;

    int FileCount() const
    {
        int n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_path)) {
            ++n;
        }
        return n;
    }

private:
    std::filesystem::path m_previous;
    std::filesystem::path m_path;
};

/// Features whose working size is rows x cols and whose intensity is set directly.
void SetIntensity(mcmcImageFeatures& f, int rows, int cols,
                  const std::function<double(int, int)>& value)
{
    f.color_raster.SetSize(rows, cols);
    f.intensity.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            f.intensity.Data(r, c) = value(r, c);
        }
    }
}

Matrix<int> LabelMap(int rows, int cols, const std::function<int(int, int)>& label)
{
    Matrix<int> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m.Data(r, c) = label(r, c);
        }
    }
    return m;
}

TEST(mcmcParticleSurface, RampsEightApartMergeAndTwelveApartStay)
{
    // Two ramps on alternate rows, so every part of the image holds pixels of both and each
    // surface fits its ramp exactly.
    const int rows = 21;
    const int cols = 30;
    const struct {
        double offset;
        int clusters;
    } cases[] = {{8, 1}, {12, 2}};
    for (const auto& tc : cases) {
        InTemporaryFolder folder("ramps");
        mcmcImageFeatures f;
        SetIntensity(f, rows, cols,
                     [&tc](int r, int c) { return 60 + 3.0 * c + (r % 2 == 1 ? tc.offset : 0); });
        mcmcParticleSurface space;
        SeedRandom(2000);
        space.Init(&f, LabelMap(rows, cols, [](int r, int) { return r % 2; }), nullptr);

        ASSERT_EQ(space.num_clusters, tc.clusters) << tc.offset;
        EXPECT_EQ(folder.FileCount(), tc.clusters) << tc.offset;
        for (int i = 0; i < tc.clusters; ++i) {
            Raster<unsigned char> picture;
            ASSERT_TRUE(ReadPPMGray(picture, ("a_" + std::to_string(i) + ".ppm").c_str()));
            ASSERT_EQ(picture.rows, rows);
            ASSERT_EQ(picture.cols, cols);
            // Merged, one surface fits both ramps: the upper one lifted by the lower's share
            // of the rows.
            const double lift =
                tc.clusters == 1 ? tc.offset * (rows / 2) / rows : (i == 1 ? tc.offset : 0);
            for (int c = 0; c < cols; ++c) {
                EXPECT_NEAR(picture.Data(5, c), 60 + 3 * c + lift, 1)
                    << tc.offset << " surface " << i << " column " << c;
            }
        }
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int expected = tc.clusters == 1 ? 0 : r % 2;
                ASSERT_EQ(space.cluster_labels.Data(r, c), expected) << r << ", " << c;
                float sum = 0;
                for (int i = 0; i < tc.clusters; ++i) {
                    sum += space.prob_maps[i].Data(r, c);
                }
                ASSERT_NEAR(sum, 1.0f, 1e-5f);
                ASSERT_GT(space.prob_maps[expected].Data(r, c), 0.5f);
            }
        }
    }
}

TEST(mcmcParticleSurface, OneLabelWritesOnePictureOfTheSurfacesLowByte)
{
    // 260.7 keeps 260, whose low byte is 4; -3.5 keeps -3, whose low byte is 253.
    const struct {
        double value;
        int grey;
    } cases[] = {{260.7, 4}, {-3.5, 253}, {100.2, 100}};
    for (const auto& tc : cases) {
        InTemporaryFolder folder("one");
        mcmcImageFeatures f;
        SetIntensity(f, 8, 9, [&tc](int, int) { return tc.value; });
        mcmcParticleSurface space;
        space.Init(&f, LabelMap(8, 9, [](int, int) { return 0; }), nullptr);
        ASSERT_EQ(space.num_clusters, 1);
        EXPECT_EQ(folder.FileCount(), 1);
        Raster<unsigned char> picture;
        ASSERT_TRUE(ReadPPMGray(picture, "a_0.ppm"));
        for (int i = 0; i < picture.rows * picture.cols; ++i) {
            ASSERT_EQ(picture.data[i], tc.grey) << tc.value;
        }
        for (int i = 0; i < 8 * 9; ++i) {
            ASSERT_EQ(space.cluster_labels.data[i], 0);
            ASSERT_EQ(space.prob_maps[0].data[i], 1.0f);
        }
    }
}

TEST(mcmcParticleSurface, ClusterWithoutPixelsIsFarOnItsOwnSide)
{
    // Label 1 has no pixel: its patch stays unfitted, its surface 0 everywhere. Over label
    // 0's pixels the surfaces differ by the intensity, 7 or 30.
    const struct {
        double value;
        double distance;
    } cases[] = {{7, 7}, {30, 30}};
    for (const auto& tc : cases) {
        mcmcImageFeatures f;
        SetIntensity(f, 6, 6, [&tc](int, int) { return tc.value; });
        mcmcParticleSurface space;
        space.features = &f;
        space.cluster_labels = LabelMap(6, 6, [](int, int) { return 0; });
        space.num_clusters = 2;
        space.FitSurfaces();
        EXPECT_EQ(space.surfaces[1].Data(3, 3), 0.0f);
        EXPECT_NEAR(space.ClusterDistance(1, 0), tc.distance, 1e-4) << tc.value;
        EXPECT_NEAR(space.ClusterDistance(0, 1), tc.distance, 1e-4) << tc.value;
    }
}

}  // namespace
