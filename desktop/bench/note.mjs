// The benchmark note: headings, paragraphs with inline markup, lists, tasks,
// callouts, code fences and tables, repeated to the size asked for.

/** A deterministic note of about `size` characters mixing the usual Markdown. */
export function makeNote(size) {
  const parts = [];
  let n = 0;
  let len = 0;
  while (len < size) {
    const i = n++;
    const block =
      `## Section ${i}\n\n` +
      `Paragraph ${i} with **bold**, *italic*, ==marked== text, a [link](https://example.org/${i}) ` +
      `and a wiki link [[Note ${i % 97}|alias ${i}]]. 中文内容第${i}段，包含一些汉字用于测试。\n` +
      `A second line of the paragraph with \`inline code\` and more words to wrap the line.\n\n` +
      `- item one of ${i}\n- item two\n  - nested item\n- [ ] task ${i}\n- [x] done ${i}\n\n` +
      `> [!note] Callout ${i}\n> quoted text\n\n` +
      "```js\n" + `const v${i} = ${i};\nconsole.log(v${i});\n` + "```\n\n" +
      `| a | b | c |\n| - | - | - |\n| ${i} | x | y |\n\n`;
    parts.push(block);
    len += block.length;
  }
  return parts.join("").slice(0, size);
}

