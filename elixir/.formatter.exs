[inputs: ["{mix,.formatter}.exs", "{lib,test,tools}/**/*.{ex,exs}"], line_length: 100]
