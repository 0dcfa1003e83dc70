"""Checks the result sounds: each is a WAV file that `file` recognises, that Python's own
decoder reads, holds a short audible tone that does not clip, and no two are the same."""
import array
import os
import subprocess
import sys
import unittest
import wave

FOLDER = sys.argv[1]
NAMES = sys.argv[2:]


class ResultSounds(unittest.TestCase):
    def test_every_sound_is_a_short_audible_pcm_tone(self):
        self.assertEqual(len(NAMES), 9)
        seen = {}
        for name in NAMES:
            with self.subTest(sound=name):
                path = os.path.join(FOLDER, name + ".WAV")
                kind = subprocess.run(["file", "-b", path], capture_output=True, text=True, check=True).stdout
                self.assertIn("WAVE audio", kind)
                self.assertIn("PCM", kind)
                with wave.open(path, "rb") as w:
                    self.assertEqual(w.getcomptype(), "NONE")
                    self.assertIn(w.getsampwidth(), (1, 2))
                    self.assertGreaterEqual(w.getframerate(), 8000)
                    seconds = w.getnframes() / w.getframerate()
                    self.assertGreater(seconds, 0.1)
                    self.assertLess(seconds, 1.5, "a result sound must not hold the program up")
                    frames = w.readframes(w.getnframes())
                self.assertEqual(len(frames), w.getnframes() * w.getnchannels() * w.getsampwidth(),
                                 "the data chunk holds every frame the header counts")
                samples = array.array("h", frames) if w.getsampwidth() == 2 else None
                if samples is not None:
                    peak = max(abs(s) for s in samples)
                    self.assertGreater(peak, 3000, "audible")
                    self.assertLess(peak, 32767, "not clipped")
                    self.assertEqual(samples[-1], 0, "ends in quiet, without a click")
                self.assertNotIn(frames, seen, f"{name} sounds the same as {seen.get(frames)}")
                seen[frames] = name


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
