// Word and character counts of a note for the status bar.

export interface WordCount {
  words: number;
  characters: number;
}

// Ideographs, kana and Hangul syllables: one word each.
const CJK = /[\u4e00-\u9fff\u3040-\u30ff\uac00-\ud7af]/g;
// A run of ASCII letters, digits, "_", "'" and "-", with "3.14" and "1,000,000" kept whole.
const RUN = /[A-Za-z0-9_'-]+(?:[.,][0-9]+)*/g;

export function wordCount(text: string): WordCount {
  let words = 0;
  const spaced = text.replace(CJK, () => {
    words++;
    return " ";
  });
  RUN.lastIndex = 0;
  while (RUN.exec(spaced) !== null) words++;
  return { words, characters: text.length };
}
