import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;

/** Shared helpers of the Java tests: sample paths, small PGM files, and a reader of the keypoint encoding. */
final class TavorinTestSupport {
    private TavorinTestSupport() {}

    static final double[] NO_MATCH = {-1, -1, -1, -1, 1, 0, 0, 0};
    static final double[] MINUS_ONE = {-1};

    static String sample(String name) {
        String dir = System.getProperty("tavorin.samples");
        if (dir == null) throw new IllegalStateException("tavorin.samples is not set");
        return new File(dir, name).getPath();
    }

    static File tempDir() throws IOException {
        File dir = Files.createTempDirectory("tavorin-java").toFile();
        dir.deleteOnExit();
        return dir;
    }

    /** Writes a plain ("P2") PGM file of the given pixels, row by row. */
    static File writePgm(File file, int width, int height, int[] pixels) throws IOException {
        try (PrintWriter out = new PrintWriter(file, "US-ASCII")) {
            out.println("P2");
            out.println(width + " " + height);
            out.println("255");
            for (int y = 0; y < height; ++y) {
                StringBuilder row = new StringBuilder();
                for (int x = 0; x < width; ++x) row.append(pixels[y * width + x]).append(' ');
                out.println(row.toString().trim());
            }
        }
        file.deleteOnExit();
        return file;
    }

    /** One record of the keypoint encoding. */
    static final class Record {
        int id;
        double modelY, modelX, modelOrientation, modelScale;
        double imageY, imageX, imageOrientation, imageScale;
        int scaleIndex, octave, modelImageIndex;
        int matchedKeypoint;
        int[] matchedBy;
        double[] desc;
        int length;  // values the record takes in the array
    }

    /**
     * Splits a keypoint array into its records, checking the framing: each
     * record is 142 + m values long and the records fill the array exactly.
     */
    static List<Record> readKeypoints(double[] values) {
        if (values.length < 1) throw new AssertionError("empty keypoint array");
        int count = (int) values[0];
        if (count != values[0] || count < 0) throw new AssertionError("bad count " + values[0]);
        List<Record> records = new ArrayList<>();
        int at = 1;
        for (int i = 0; i < count; ++i) {
            if (at + 142 > values.length) throw new AssertionError("record " + i + " runs past the end");
            Record r = new Record();
            r.id = (int) values[at];
            r.modelY = values[at + 1];
            r.modelX = values[at + 2];
            r.modelOrientation = values[at + 3];
            r.modelScale = values[at + 4];
            r.imageY = values[at + 5];
            r.imageX = values[at + 6];
            r.imageOrientation = values[at + 7];
            r.imageScale = values[at + 8];
            r.scaleIndex = (int) values[at + 9];
            r.octave = (int) values[at + 10];
            r.modelImageIndex = (int) values[at + 11];
            r.matchedKeypoint = (int) values[at + 12];
            int m = (int) values[at + 13];
            if (m < 0 || m != values[at + 13]) throw new AssertionError("bad matchedBy count " + values[at + 13]);
            r.length = 142 + m;
            if (at + r.length > values.length) throw new AssertionError("record " + i + " runs past the end");
            r.matchedBy = new int[m];
            for (int j = 0; j < m; ++j) r.matchedBy[j] = (int) values[at + 14 + j];
            r.desc = new double[128];
            System.arraycopy(values, at + 14 + m, r.desc, 0, 128);
            records.add(r);
            at += r.length;
        }
        if (at != values.length) throw new AssertionError("records end at " + at + " of " + values.length);
        return records;
    }

    /** Checks the framing of a scale-space array: levels of width, height and width x height samples. */
    static int checkGaussianSpace(double[] values) {
        int at = 0;
        int octaves = (int) values[at++];
        if (octaves < 0) throw new AssertionError("bad octave count");
        for (int o = 0; o < octaves; ++o) {
            int levels = (int) values[at++];
            for (int l = 0; l < levels; ++l) {
                int width = (int) values[at], height = (int) values[at + 1];
                if (width <= 0 || height <= 0) throw new AssertionError("bad level size " + width + "x" + height);
                for (int i = 0; i < width * height; ++i) {
                    double v = values[at + 2 + i];
                    if (v < 0 || v > 255 || v != Math.rint(v)) throw new AssertionError("bad sample " + v);
                }
                at += 2 + width * height;
            }
        }
        if (at != values.length) throw new AssertionError("scale space ends at " + at + " of " + values.length);
        return octaves;
    }
}
