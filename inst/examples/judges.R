# Worked example on real data: lawyers' ratings of 43 US Superior Court judges
# on 12 scales (datasets::USJudgeRatings). Each judge is one unit without
# replicates; the columns are the rating scales.
# Run with: source(system.file("examples", "judges.R", package = "zelmo"))
library(zelmo)

x <- scale(datasets::USJudgeRatings)   # each scale centred and scaled

# Without replicates the noise and the cell variance cannot be told apart;
# the defaults say so.
h <- zelmo_hyper(x)
print(h)

fit <- zelmoclust(x, hyper = h)
print(summary(fit))

# The rating scales at the best state: contacts (CONT) and physical ability
# (PHYS) stand apart from the rest.
best <- zelmo_clusters(fit)
print(split(names(best$cols), best$cols))

# The judges of the largest row cluster
big <- which.max(tabulate(best$rows))
print(names(best$rows)[best$rows == big])

# The trees are ordinary hclust objects
print(stats::cutree(fit$cols, k = 3))

plot(fit)
plot(fit, type = "path")
