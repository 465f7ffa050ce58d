const path = require('path');

// The utility classes come from the markup in the App's source.
module.exports = {
  content: [path.join(__dirname, 'app.cpp')],
  theme: {
    extend: {
      // The base reset's html font stack: the system's user-interface sans-serif fonts
      // spelled out, then the emoji fonts (3.4's own default is the short stack).
      fontFamily: {
        sans: [
          'ui-sans-serif', 'system-ui', '-apple-system', 'BlinkMacSystemFont', '"Segoe UI"', 'Roboto',
          '"Helvetica Neue"', 'Arial', '"Noto Sans"', 'sans-serif',
          '"Apple Color Emoji"', '"Segoe UI Emoji"', '"Segoe UI Symbol"', '"Noto Color Emoji"',
        ],
      },
    },
  },
  plugins: [],
};
