import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;
import org.junit.Test;

/** The example program serves as a real Java tool: it runs and writes a picture of the scene. */
public class TavorinExampleTest {
    @Test
    public void writesAPictureOfTheSceneWithBothObjects() throws Exception {
        File samples = new File(TavorinTestSupport.sample("scene.pgm")).getParentFile();
        File output = new File(TavorinTestSupport.tempDir(), "scene-recognised.png");
        output.deleteOnExit();
        int found = TavorinExample.run(samples, output);
        // The scene holds the coffee and the cat.
        assertEquals(2, found);
        BufferedImage picture = ImageIO.read(output);
        assertNotNull(picture);
        assertEquals(640, picture.getWidth());
        assertEquals(480, picture.getHeight());
        // Something was drawn in colour over the grey scene.
        boolean coloured = false;
        for (int y = 0; y < picture.getHeight() && !coloured; ++y) {
            for (int x = 0; x < picture.getWidth() && !coloured; ++x) {
                int rgb = picture.getRGB(x, y);
                coloured = ((rgb >> 16) & 0xff) != (rgb & 0xff) || ((rgb >> 8) & 0xff) != (rgb & 0xff);
            }
        }
        assertTrue(coloured);
    }
}
