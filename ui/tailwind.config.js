const path = require('path');

// The utility classes come from the markup in the App's source.
module.exports = {
  content: [path.join(__dirname, 'app.cpp')],
  theme: { extend: {} },
  plugins: [],
};
